/*
 * Turns a user's file name into an open stream; a missing HOME throws, while a file that does not
 * open is reported and returns false.
 */
#include "tracking/home_path.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/hvx.hpp"

std::string expand_home(const std::string &name) {
    if (name.empty() || name[0] != '~')
        return name;
    const char *home = std::getenv("HOME");
    if (!home)
        throw std::logic_error("cannot expand '~' in '" + name + "': HOME is not set");
    return std::string(home) + name.substr(1);
}

bool open_table_file(const std::string &name, std::ifstream &file) {
    const std::string path = expand_home(name);
    std::error_code ec;
    // With `ec` a failed lookup yields false instead of throwing, so a missing file reaches the
    // open and fails below.
    if (!std::filesystem::is_directory(path, ec))
        file.open(path);
    if (!file.is_open()) {
        HVX::error() << "cannot open file '" << name << "'.\n";
        return false;
    }
    return true;
}
