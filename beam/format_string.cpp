#include "beam/format_string.hpp"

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
        const FormatIdentifier *match = nullptr;
        for (size_t k = 0; k < table_size && !match; ++k)
            if (std::strncmp(cursor, table[k].name, std::strlen(table[k].name)) == 0)
                match = &table[k];
        if (!match) {
            if (!reported) {
                const size_t length = std::strcspn(cursor, "% \n\t");
                HVX::error() << "unknown identifier '%" << std::string(cursor, length) << "'\n";
                reported = true;
            }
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
