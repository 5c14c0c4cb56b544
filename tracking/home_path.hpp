#ifndef HALVEX_TRACKING_HOME_PATH_HPP
#define HALVEX_TRACKING_HOME_PATH_HPP

#include <fstream>
#include <string>

// A file name starting with '~' is read below HOME: HOME followed by the rest
// of the name as given. Other names come back unchanged. Throws
// std::logic_error when the name needs HOME and HOME is not set.
std::string expand_home(const std::string &name);

// Opens a table file for reading, its name expanded as above. A file that
// cannot be read (a directory opens, then reads nothing) gets the readers'
// error line and false.
bool open_table_file(const std::string &name, std::ifstream &file);

#endif
