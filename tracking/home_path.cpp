#include "tracking/home_path.hpp"

#include <cstdlib>
#include <stdexcept>

std::string expand_home(const std::string &name) {
    if (name.empty() || name[0] != '~')
        return name;
    const char *home = std::getenv("HOME");
    if (!home)
        throw std::logic_error("cannot expand '~' in '" + name + "': HOME is not set");
    return std::string(home) + name.substr(1);
}
