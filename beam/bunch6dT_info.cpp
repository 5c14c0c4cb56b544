/*
 * Turns a format string into a list of numbers read from a Bunch6dT_info. The parser matches the
 * text against an identifier table and returns items whose code is an index into entries, where a
 * member pointer leads to the value. That table is filled from entries once at start-up, so a
 * statistic added to entries is known to the formats without further changes.
 */
#include "beam/bunch6dT_info.hpp"

#include <cmath>

#include "beam/format_string.hpp"

namespace {

using Field = double Bunch6dT_info::*;

// The parser takes the longest name a text begins with, so the order is free.
struct Entry {
    const char *name;
    Field field; // null: the length of the mean momentum, computed on reading
};
// mean_S and mean_Z read the same field, so mean_S is in mm here and not in metres. N reads
// transmission.
const Entry entries[] = {
    {"sigma_Px", &Bunch6dT_info::sigma_Px}, {"sigma_Py", &Bunch6dT_info::sigma_Py},
    {"sigma_Pz", &Bunch6dT_info::sigma_Pz}, {"emitt_6d", &Bunch6dT_info::emitt_6d},
    {"emitt_4d", &Bunch6dT_info::emitt_4d}, {"rmax99.9", &Bunch6dT_info::rmax99p9},
    {"disp_px", &Bunch6dT_info::disp_px},   {"disp_py", &Bunch6dT_info::disp_py},
    {"sigma_X", &Bunch6dT_info::sigma_X},   {"sigma_Y", &Bunch6dT_info::sigma_Y},
    {"sigma_Z", &Bunch6dT_info::sigma_Z},   {"sigma_E", &Bunch6dT_info::sigma_E},
    {"emitt_x", &Bunch6dT_info::emitt_x},   {"emitt_y", &Bunch6dT_info::emitt_y},
    {"emitt_z", &Bunch6dT_info::emitt_z},   {"alpha_x", &Bunch6dT_info::alpha_x},
    {"alpha_y", &Bunch6dT_info::alpha_y},   {"alpha_z", &Bunch6dT_info::alpha_z},
    {"mean_Px", &Bunch6dT_info::mean_Px},   {"mean_Py", &Bunch6dT_info::mean_Py},
    {"mean_Pz", &Bunch6dT_info::mean_Pz},   {"mean_Sx", &Bunch6dT_info::mean_Sx},
    {"mean_Sy", &Bunch6dT_info::mean_Sy},   {"mean_Sz", &Bunch6dT_info::mean_Sz},
    {"mean_Pc", nullptr},                   {"mean_P", nullptr},
    {"mean_X", &Bunch6dT_info::mean_X},     {"mean_Y", &Bunch6dT_info::mean_Y},
    {"mean_S", &Bunch6dT_info::mean_Z},     {"mean_Z", &Bunch6dT_info::mean_Z},
    {"mean_K", &Bunch6dT_info::mean_K},     {"mean_E", &Bunch6dT_info::mean_E},
    {"beta_x", &Bunch6dT_info::beta_x},     {"beta_y", &Bunch6dT_info::beta_y},
    {"beta_z", &Bunch6dT_info::beta_z},     {"disp_x", &Bunch6dT_info::disp_x},
    {"disp_y", &Bunch6dT_info::disp_y},     {"disp_z", &Bunch6dT_info::disp_z},
    {"rmax99", &Bunch6dT_info::rmax99},     {"rmax90", &Bunch6dT_info::rmax90},
    {"rmax", &Bunch6dT_info::rmax},         {"N", &Bunch6dT_info::transmission},
    {"t", &Bunch6dT_info::t},
};
constexpr size_t count = sizeof(entries) / sizeof(entries[0]);

// The code given to an identifier is its position in entries; get_bunch_info relies on this to
// find the field again.
const struct Table {
    FormatIdentifier ids[count];
    Table() {
        for (size_t k = 0; k < count; ++k)
            ids[k] = {entries[k].name, int(k), false};
    }
} table;

} // namespace

std::vector<double> Bunch6dT_info::get_bunch_info(const char *format) const {
    std::vector<double> values;
    // mean_P and mean_Pc have a null field and give the length of the mean momentum vector: means
    // of 3, 4 and 12 MeV/c give 13. Opposite transverse momenta cancel in it, so it can be below
    // the mean of the particles' own momenta.
    for (const FormatItem &item : parse_format(format, table.ids)) {
        // A number written in the format becomes a value of its own, which keeps one value per
        // item.
        if (item.is_constant())
            values.push_back(item.value);
        else if (const Field f = entries[item.code].field)
            values.push_back(this->*f);
        else
            values.push_back(std::sqrt(mean_Px * mean_Px + mean_Py * mean_Py + mean_Pz * mean_Pz));
    }
    return values;
}
