#ifndef HALVEX_TRACKING_TABLE_TOKENS_HPP
#define HALVEX_TRACKING_TABLE_TOKENS_HPP

#include <sstream>
#include <string>
#include <vector>

// The blank-separated fields of one line of a Quorvel table file (a carriage
// return counts as a blank).
inline std::vector<std::string> table_tokens(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string t; in >> t;)
        out.push_back(t);
    return out;
}

#endif
