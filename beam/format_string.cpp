#include "beam/format_string.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>

#include "core/hvx.hpp"

namespace {
// Numbers in format texts are always written with a decimal point, whatever
// locale the process has chosen.
double read_number(const char *text, char **end) {
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
    return c_locale ? ::strtod_l(text, end, c_locale) : std::strtod(text, end);
}

// The identifier that the text at `cursor` names: the longest name the text
// begins with, and none when a letter or '_' could continue it. A shorter
// name never takes over: "%rmax99p9" is not "%rmax" followed by text, nor
// "%xpp" "%xp", nor "%mean_x" the masses; a digit, a blank, a ',' or a '%'
// may follow ("%x2%y", "%x 3", "%x,%y"). A name that takes a frequency ends
// in '@' and is followed by the number.
const FormatIdentifier *named_at(const char *cursor, const FormatIdentifier *table, size_t table_size) {
    const FormatIdentifier *longest = nullptr;
    size_t longest_length = 0;
    for (size_t k = 0; k < table_size; ++k) {
        const size_t length = std::strlen(table[k].name);
        if (length > longest_length && std::strncmp(cursor, table[k].name, length) == 0) {
            longest = &table[k];
            longest_length = length;
        }
    }
    if (!longest || longest->takes_frequency)
        return longest;
    const char next = cursor[longest_length];
    return std::isalpha(static_cast<unsigned char>(next)) || next == '_' ? nullptr : longest;
}
} // namespace

std::vector<FormatItem> parse_format(const char *format, const FormatIdentifier *table, size_t table_size,
                                     const char *frequency_message) {
    std::vector<FormatItem> items;
    if (!format)
        return items;
    // Without a '%' nothing is read, not even the numbers: "x y" is most likely
    // a format whose '%' signs were forgotten.
    if (!std::strchr(format, '%')) {
        HVX::error() << "no identifier in format '" << format << "': identifiers begin with '%'\n";
        return items;
    }
    bool reported = false;
    const char *cursor = format;
    while (const char *percent = std::strchr(cursor, '%')) {
        // A number cannot contain '%', so strtod never reads past it.
        char *end;
        const double value = read_number(cursor, &end);
        if (end != cursor)
            items.push_back({FormatItem::constant, value});
        cursor = percent + 1;
        const FormatIdentifier *match = named_at(cursor, table, table_size);
        if (!match) {
            // The whole unknown name is passed over: "%inf" or "%nan_x" are
            // no numbers, and an unknown name gives no column.
            const size_t length = std::strcspn(cursor, "% \n\t");
            if (!reported) {
                HVX::error() << "unknown identifier '%" << std::string(cursor, length) << "'\n";
                reported = true;
            }
            cursor += length;
            continue;
        }
        cursor += std::strlen(match->name);
        if (!match->takes_frequency) {
            items.push_back({match->code, 0.0});
            continue;
        }
        const double frequency = read_number(cursor, &end);
        if (end == cursor) {
            if (!reported) {
                if (frequency_message)
                    HVX::error() << frequency_message;
                reported = true;
            }
            continue;
        }
        items.push_back({match->code, frequency});
        cursor = end;
    }
    return items;
}
