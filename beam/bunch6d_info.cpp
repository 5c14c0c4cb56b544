/*
 * Turns a format such as "%S %mean_x" into the matching numbers of a Bunch6d_info. parse_format
 * looks names up in identifiers and yields items whose code is an index into fields, a table of
 * member pointers; get_bunch_info follows that pointer on its own record. The two tables therefore
 * belong together entry by entry.
 */
#include "beam/bunch6d_info.hpp"

#include "beam/format_string.hpp"

namespace {

using Field = double Bunch6d_info::*;

// The parser takes the longest name a text begins with, so the order is free.
const Field fields[] = {
    &Bunch6d_info::sigma_px, &Bunch6d_info::sigma_py, &Bunch6d_info::sigma_pt, &Bunch6d_info::emitt_6d,
    &Bunch6d_info::emitt_4d, &Bunch6d_info::rmax99p9, &Bunch6d_info::disp_px,  &Bunch6d_info::disp_py,
    &Bunch6d_info::sigma_x,  &Bunch6d_info::sigma_y,  &Bunch6d_info::sigma_t,  &Bunch6d_info::sigma_E,
    &Bunch6d_info::sigma_P,  &Bunch6d_info::emitt_x,  &Bunch6d_info::emitt_y,  &Bunch6d_info::emitt_z,
    &Bunch6d_info::alpha_x,  &Bunch6d_info::alpha_y,  &Bunch6d_info::alpha_z,  &Bunch6d_info::mean_xp,
    &Bunch6d_info::mean_yp,  &Bunch6d_info::mean_Px,  &Bunch6d_info::mean_Py,  &Bunch6d_info::mean_Pz,
    &Bunch6d_info::mean_Sx,  &Bunch6d_info::mean_Sy,  &Bunch6d_info::mean_Sz,  &Bunch6d_info::mean_P,
    &Bunch6d_info::mean_x,   &Bunch6d_info::mean_y,   &Bunch6d_info::mean_t,   &Bunch6d_info::mean_P,
    &Bunch6d_info::mean_K,   &Bunch6d_info::mean_E,   &Bunch6d_info::beta_x,   &Bunch6d_info::beta_y,
    &Bunch6d_info::beta_z,   &Bunch6d_info::disp_x,   &Bunch6d_info::disp_y,   &Bunch6d_info::disp_z,
    &Bunch6d_info::rmax99,   &Bunch6d_info::rmax90,   &Bunch6d_info::rmax,     &Bunch6d_info::transmission,
    &Bunch6d_info::S,
};

// The number is the position in fields, counted from 0. Names may differ from the members: "N"
// (43) reads transmission and "rmax99.9" (5) reads rmax99p9. "mean_Pc" (27) and "mean_P" (31) both
// read mean_P, which is why that member is listed twice.
const FormatIdentifier identifiers[] = {
    {"sigma_px", 0, false}, {"sigma_py", 1, false}, {"sigma_pt", 2, false}, {"emitt_6d", 3, false},
    {"emitt_4d", 4, false}, {"rmax99.9", 5, false}, {"disp_px", 6, false},  {"disp_py", 7, false},
    {"sigma_x", 8, false},  {"sigma_y", 9, false},  {"sigma_t", 10, false}, {"sigma_E", 11, false},
    {"sigma_P", 12, false}, {"emitt_x", 13, false}, {"emitt_y", 14, false}, {"emitt_z", 15, false},
    {"alpha_x", 16, false}, {"alpha_y", 17, false}, {"alpha_z", 18, false}, {"mean_xp", 19, false},
    {"mean_yp", 20, false}, {"mean_Px", 21, false}, {"mean_Py", 22, false}, {"mean_Pz", 23, false},
    {"mean_Sx", 24, false}, {"mean_Sy", 25, false}, {"mean_Sz", 26, false}, {"mean_Pc", 27, false},
    {"mean_x", 28, false},  {"mean_y", 29, false},  {"mean_t", 30, false},  {"mean_P", 31, false},
    {"mean_K", 32, false},  {"mean_E", 33, false},  {"beta_x", 34, false},  {"beta_y", 35, false},
    {"beta_z", 36, false},  {"disp_x", 37, false},  {"disp_y", 38, false},  {"disp_z", 39, false},
    {"rmax99", 40, false},  {"rmax90", 41, false},  {"rmax", 42, false},    {"N", 43, false},
    {"S", 44, false},
};

// Compares only the lengths. An entry inserted in the middle of fields shifts the codes after it,
// so append new ones at the end or renumber.
static_assert(sizeof(fields) / sizeof(fields[0]) == sizeof(identifiers) / sizeof(identifiers[0]));

} // namespace

// Gives one value per parsed item, in format order. A number written in the format is passed
// through as a constant column: "%S 2 %mean_P" gives S, 2 and mean_P.
std::vector<double> Bunch6d_info::get_bunch_info(const char *format) const {
    std::vector<double> values;
    for (const FormatItem &item : parse_format(format, identifiers))
        values.push_back(item.is_constant() ? item.value : this->*fields[item.code]);
    return values;
}
