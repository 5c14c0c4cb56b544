#ifndef HALVEX_TRACKING_HOME_PATH_HPP
#define HALVEX_TRACKING_HOME_PATH_HPP

#include <string>

// A file name starting with '~' is read below HOME: HOME followed by the rest
// of the name as given. Other names come back unchanged. Throws
// std::logic_error when the name needs HOME and HOME is not set.
std::string expand_home(const std::string &name);

#endif
