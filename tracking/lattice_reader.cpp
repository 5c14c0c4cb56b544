// The Lattice constructor from a Quorvel table file: header keys, column
// names, and one element per data row, scaled to the header's P/Q.
#include <algorithm>
#include <bitset>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "core/table_bounds.hpp"
#include "elements/magnets/corrector.hpp"
#include "elements/magnets/drift.hpp"
#include "elements/magnets/multipole.hpp"
#include "elements/magnets/quadrupole.hpp"
#include "elements/magnets/sbend.hpp"
#include "elements/magnets/solenoid.hpp"
#include "elements/magnets/thin_bend.hpp"
#include "elements/rf/pillbox_cavity.hpp"
#include "tracking/bpm.hpp"
#include "tracking/home_path.hpp"
#include "tracking/lattice.hpp"
#include "tracking/table_tokens.hpp"

namespace {

// A warning about a whole table file, its name first.
std::ostream &file_warning(const std::string &filename) { return HVX::warning() << "'" << filename << "': "; }

// A warning about line `line` of a table file, its place first.
std::ostream &row_warning(const std::string &filename, size_t line) {
    return HVX::warning() << "'" << filename << "' line " << line << ": ";
}

enum Column : int {
    L, K0L, K1L, K2L, K3L, K4L, K5L, K0SL, K1SL, K2SL, K3SL, K4SL, K5SL,
    KSI, ANGLE, E1, E2, HGAP, FINT, HKICK, VKICK, TILT, VOLT, LAG, FREQ, HARMON, LRAD, NUMBERS
};
const char *const number_names[NUMBERS] = {"L",    "K0L",  "K1L",  "K2L",   "K3L",   "K4L", "K5L",
                                           "K0SL", "K1SL", "K2SL", "K3SL",  "K4SL",  "K5SL", "KSI",
                                           "ANGLE", "E1",  "E2",   "HGAP",  "FINT",  "HKICK", "VKICK",
                                           "TILT", "VOLT", "LAG",  "FREQ",  "HARMON", "LRAD"};

// What a column must hold where its row's element reads it: a value that is
// not finite would only lose every particle, or reach the element as another
// quantity that the refusal would name instead (HKICK as KnL[0], L as the
// element's length).
constexpr HVX::Domain column_domains[NUMBERS] = {
    {"L", "m", HVX::Range::finite},       {"K0L", "rad", HVX::Range::finite},   {"K1L", "1/m", HVX::Range::finite},
    {"K2L", "1/m^2", HVX::Range::finite}, {"K3L", "1/m^3", HVX::Range::finite}, {"K4L", "1/m^4", HVX::Range::finite},
    {"K5L", "1/m^5", HVX::Range::finite}, {"K0SL", "rad", HVX::Range::finite},  {"K1SL", "1/m", HVX::Range::finite},
    {"K2SL", "1/m^2", HVX::Range::finite}, {"K3SL", "1/m^3", HVX::Range::finite},
    {"K4SL", "1/m^4", HVX::Range::finite}, {"K5SL", "1/m^5", HVX::Range::finite},
    {"KSI", "rad", HVX::Range::finite},   {"ANGLE", "rad", HVX::Range::finite}, {"E1", "rad", HVX::Range::finite},
    {"E2", "rad", HVX::Range::finite},    {"HGAP", "m", HVX::Range::finite},    {"FINT", "", HVX::Range::finite},
    {"HKICK", "rad", HVX::Range::finite}, {"VKICK", "rad", HVX::Range::finite}, {"TILT", "rad", HVX::Range::finite},
    {"VOLT", "MV", HVX::Range::finite},   {"LAG", "turns", HVX::Range::finite}, {"FREQ", "MHz", HVX::Range::finite},
    {"HARMON", "", HVX::Range::finite},   {"LRAD", "m", HVX::Range::finite_nonnegative}};

// The header's reference particle: a charge of 0 or not finite leaves the
// magnets without strength, or infinite; a negative one belongs to a particle
// of that sign, whose strengths turn with it.
constexpr HVX::Domain CHARGE_domain{"CHARGE", "e", HVX::Range::finite_nonzero};
// What an RF cavity's frequency from HARMON and its transit-time factor are
// reckoned with; 0 stands for none, which the cavities' warning names.
constexpr HVX::Domain LENGTH_domain{"LENGTH", "m", HVX::Range::finite};
constexpr HVX::Domain ENERGY_domain{"ENERGY", "GeV", HVX::Range::finite};

struct Row {
    std::string keyword = "DRIFT";
    std::string name;
    size_t line = 0; // in the file, from 1
    double v[NUMBERS] = {};
    std::bitset<NUMBERS> missing;     // columns that gave their 0 without saying so
    std::map<int, std::string> texts; // column -> its field, where that is not a number (NaN)
    // The row's S field, where the table has that column, held to the rows
    // before only once the columns are known to be there.
    bool has_S = false;
    std::string S_text;

    // How column c came to its value, for a warning: "FREQ is missing",
    // "FREQ is 0".
    std::string describe(int c) const {
        std::ostringstream s;
        if (missing[size_t(c)])
            s << number_names[c] << " is missing";
        else
            s << number_names[c] << " is " << v[c];
        return s.str();
    }
};

struct Header {
    double charge = 1.0;   // e
    double momentum = 1.0; // MeV/c
    double length = 0.0;   // m
    double energy = 0.0;   // MeV
    double P_over_Q = 0.0; // MeV/c per e
    bool has_PC = false, has_ENERGY = false;
    std::string ENERGY_line; // the file and line of the last ENERGY

    // The reference particle's velocity, which an RF cavity's transit-time
    // factor and a frequency from HARMON are reckoned with.
    double beta() const { return momentum / energy; }
};

std::string unquoted(std::string s) {
    if (!s.empty() && s.front() == '"')
        s.erase(0, 1);
    if (!s.empty() && s.back() == '"')
        s.pop_back();
    return s;
}

// sin(x)/x, with its series where the quotient loses digits: an RF cavity's
// transit-time factor.
double sinc(double x) {
    const double a = std::fabs(x);
    if (a >= 0.011048543456039806) // 2^-6.5
        return std::sin(x) / x;
    if (a < 1.4901161193847656e-08) // 2^-26
        return 1.0;
    double s = 1.0 - x * x / 6.0;
    if (a >= 1.220703125e-04) // 2^-13
        s += x * x * x * x / 120.0;
    return s;
}

// The design program writes a rectangular bend's row in sector form: L is
// the arc, E1 and E2 hold half the angle each besides its own edges, which
// are all a table without those columns gives it.
std::shared_ptr<SBend> bend(const Row &r, const Header &h) {
    const double *v = r.v;
    auto edge = [&](int c) { return r.missing[size_t(c)] && r.keyword == "RBEND" ? v[ANGLE] / 2.0 : v[c]; };
    auto b = std::make_shared<SBend>(v[L], v[ANGLE], h.P_over_Q, edge(E1), edge(E2));
    b->set_hgap(v[HGAP]);
    b->set_fint(v[FINT]);
    b->set_K1L(v[K1L]);
    return b;
}

// The row's strengths of the orders listed (1/m^n), the others zero, as
// set_KnL takes them. The table's kick is dpx - i dpy =
// -sum (KnL + i KnSL) (x + i y)^n / n!, while set_KnL takes the conjugate of
// the field coefficients: a skew strength enters with its sign turned.
Multipole::Coefficients strengths(const double *v, std::initializer_list<int> orders) {
    Multipole::Coefficients K;
    for (int n : orders) {
        K.resize(size_t(n) + 1);
        K[size_t(n)] = {v[K0L + n], -v[K0SL + n]};
    }
    return K;
}

std::shared_ptr<Multipole> multipole(const double *v, std::initializer_list<int> orders, const Header &h) {
    auto m = std::make_shared<Multipole>(v[L]);
    m->set_KnL(h.P_over_Q, strengths(v, orders));
    return m;
}

// A thin MULTIPOLE row with a dipole strength is a slice of a bend, K0L
// (K0SL) its angle and LRAD its length: the reference path turns with it.
bool is_thin_bend(const Row &r) {
    return r.keyword == "MULTIPOLE" && r.v[L] == 0.0 && (r.v[K0L] != 0.0 || r.v[K0SL] != 0.0);
}

// What leaves an RFCAVITY row without a finite frequency, amplitude or
// phase, for the warning: such a cavity loses every particle at its entrance.
std::string rf_cavity_fault(const double *v, const Header &h) {
    std::ostringstream why;
    const char *sep = "";
    auto reason = [&](auto... parts) {
        why << sep;
        (why << ... << parts);
        sep = ", ";
    };
    for (int c : {L, FREQ, VOLT, LAG})
        if (!std::isfinite(v[c]))
            reason(number_names[c], " is ", v[c]);
    if (v[FREQ] == 0.0) { // then f = beta c / LENGTH HARMON
        if (!std::isfinite(v[HARMON]))
            reason("HARMON is ", v[HARMON]);
        if (h.length == 0.0 || !std::isfinite(h.length))
            reason("FREQ is 0 and the header has no LENGTH");
        if (h.energy == 0.0 || !std::isfinite(h.energy))
            reason("FREQ is 0 and the header has no ENERGY");
    }
    if (h.charge == 0.0 || !std::isfinite(h.charge))
        reason("the header's CHARGE is ", h.charge);
    return why.str();
}

// Why a cavity whose field is finite still loses every particle, or empty:
// a frequency that comes out 0 (its radius infinite, its field none: closed
// by the reader, not tracked as a drift), and an amplitude times a
// particle's energy (V/m MeV, as the equations of motion take them) that
// overflows stops every particle that meets the field near its crest.
std::string rf_cavity_loss(const Row &r, const Header &h, const Pillbox_Cavity &c) {
    const double *v = r.v;
    std::ostringstream why;
    if (c.get_frequency() == 0.0) {
        why << r.describe(FREQ);
        if (v[FREQ] == 0.0 && v[HARMON] == 0.0)
            why << " and " << r.describe(HARMON);
        why << ", so its frequency is 0";
    }
    const double E0 = c.get_coefficients()(0, 0);                   // V/m
    const double energy = std::max(h.energy, std::fabs(h.momentum)); // MeV, at least the momentum
    if (!std::isfinite(E0 * energy))
        why << (why.tellp() > 0 ? "; " : "") << r.describe(L) << ", so its amplitude (" << E0
            << " V/m) is too large to track";
    return why.str();
}

// One cell whose TM010 amplitude gives the header's reference particle the
// row's VOLT on crest: the transit-time factor is divided out.
std::shared_ptr<Pillbox_Cavity> rf_cavity(const Row &r, const Header &h, const std::string &filename) {
    const double *v = r.v;
    const double beta = h.beta();
    const double f = v[FREQ] != 0.0 ? 1e6 * v[FREQ] : beta * HVX::clight / h.length * v[HARMON]; // Hz
    const double transit = rf::pi * v[L] / ((HVX::clight / f) * beta);                          // rad
    const double E0 = 1e6 * v[VOLT] / h.charge / sinc(transit) / v[L];                          // V/m
    const double phid = 360.0 * v[LAG] - 90.0;                                                   // LAG in turns
    // A length that is not a number could place no loss and would make every
    // S after it one: the cavity stands at its entrance, of length 0.
    const bool placed = std::isfinite(v[L]);
    auto c = std::make_shared<Pillbox_Cavity>(MatrixNd(1, 1, E0), f, placed ? v[L] : 0.0, 1.0);
    c->set_phid(phid);
    if (!placed || c->get_frequency() == 0.0) // no particle is inside a radius of 0
        c->set_aperture(0.0);
    const char *const names[3] = {"frequency", "amplitude", "phase"};
    const bool bad[3] = {!std::isfinite(f), !std::isfinite(E0), !std::isfinite(phid)};
    const int nbad = bad[0] + bad[1] + bad[2];
    if (nbad > 0) {
        const std::string why = rf_cavity_fault(v, h);
        auto &out = row_warning(filename, r.line) << "RFCAVITY '" << r.name << "': " << why
                                                  << (why.empty() ? "its " : ", so its ");
        for (int i = 0, k = 0; i < 3; ++i)
            if (bad[i])
                out << (k++ == 0 ? "" : k == nbad ? " and " : ", ") << names[i];
        out << (nbad > 1 ? " are" : " is") << " not finite; the cavity loses every particle\n";
    } else if (const std::string why = rf_cavity_loss(r, h, *c); !why.empty()) {
        row_warning(filename, r.line) << "RFCAVITY '" << r.name << "': " << why
                                      << "; the cavity loses every particle\n";
    }
    return c;
}

// The multipole strengths (K0L to K5SL) that the element of a keyword is
// built with; the others of a row are left out. A bend's K0L is its ANGLE and
// a kicker's K0L and K0SL its kicks, which design tables repeat there.
std::bitset<NUMBERS> strengths_built(const std::string &k) {
    std::bitset<NUMBERS> b;
    if (k == "QUADRUPOLE")
        b.set(K1L).set(K1SL);
    else if (k == "SBEND" || k == "RBEND")
        b.set(K0L).set(K1L);
    else if (k == "KICKER" || k == "HKICKER" || k == "VKICKER")
        b.set(K0L).set(K0SL);
    else if (k == "SEXTUPOLE")
        b.set(K2L).set(K2SL);
    else if (k == "OCTUPOLE")
        b.set(K3L).set(K3SL);
    else if (k == "MULTIPOLE")
        for (int c = K0L; c <= K5SL; ++c)
            b.set(size_t(c));
    return b;
}

void warn_strengths_left_out(const Row &r, const std::string &filename) {
    const std::bitset<NUMBERS> built = strengths_built(r.keyword);
    std::vector<int> out;
    for (int c = K0L; c <= K5SL; ++c)
        if (r.v[c] != 0.0 && !built[size_t(c)])
            out.push_back(c);
    if (out.empty())
        return;
    auto &w = row_warning(filename, r.line) << r.keyword << " '" << r.name << "': ";
    for (size_t i = 0; i < out.size(); ++i)
        w << (i == 0 ? "" : i + 1 == out.size() ? " and " : ", ") << number_names[out[i]];
    w << (out.size() > 1 ? " are" : " is") << " left out: the element built for the row has no such strength\n";
}

// The columns that the element of a row is built from: an unknown keyword's
// drift reads L and TILT too.
std::bitset<NUMBERS> columns_read(const Row &r) {
    const std::string &k = r.keyword;
    std::bitset<NUMBERS> b = strengths_built(k);
    b.set(L).set(TILT);
    if (k == "SBEND" || k == "RBEND")
        b.reset(K0L).set(ANGLE).set(E1).set(E2).set(HGAP).set(FINT);
    else if (k == "KICKER" || k == "HKICKER" || k == "VKICKER")
        b.reset(K0L).reset(K0SL).set(HKICK).set(VKICK);
    else if (k == "SOLENOID" && r.v[L] != 0.0)
        b.set(KSI);
    else if (is_thin_bend(r))
        b.set(LRAD);
    else if (k == "RFCAVITY" && r.v[L] != 0.0) {
        b.set(VOLT).set(LAG).set(FREQ);
        if (r.v[FREQ] == 0.0) // then the frequency comes from HARMON
            b.set(HARMON);
    }
    return b;
}

// The columns without which a row's element would be another: an
// element's length, a bend's angle, a magnet's one strength. A table of
// selected columns may leave the others out.
std::bitset<NUMBERS> columns_needed(const Row &r) {
    const std::string &k = r.keyword;
    std::bitset<NUMBERS> c;
    c.set(L);
    if (k == "SBEND" || k == "RBEND")
        c.set(ANGLE);
    else if (k == "QUADRUPOLE")
        c.set(K1L);
    else if (k == "HKICKER")
        c.set(HKICK);
    else if (k == "VKICKER")
        c.set(VKICK);
    else if (k == "KICKER" && r.missing[HKICK] && r.missing[VKICK]) // either may be left out
        c.set(HKICK).set(VKICK);
    else if (k == "SOLENOID" && r.v[L] != 0.0)
        c.set(KSI);
    else if (k == "RFCAVITY")
        c.set(VOLT).set(LAG);
    return c;
}

// The message of a table whose columns (name -> position) lack one that
// some row needs: each such column with the first row that needs it; empty
// when there is none.
std::string columns_lacking(const std::vector<Row> &rows, const std::map<std::string, size_t> &column) {
    std::vector<const Row *> first(NUMBERS, nullptr); // the first row needing each absent column
    for (const Row &r : rows) {
        const std::bitset<NUMBERS> needed = columns_needed(r);
        for (int c = 0; c < NUMBERS; ++c)
            if (needed[size_t(c)] && !first[size_t(c)] && !column.count(number_names[c]))
                first[size_t(c)] = &r;
    }
    std::ostringstream why;
    for (int c = 0; c < NUMBERS; ++c)
        if (const Row *r = first[size_t(c)])
            why << (why.tellp() > 0 ? ", nor a " : "the table has no ") << number_names[c] << " column, which line "
                << r->line << " (" << r->keyword << " '" << r->name << "') needs";
    return why.str();
}

// Refuses a row whose element would read a value outside its column's
// domain, naming the column, before anything is built.
void check_columns(const Row &r, const std::string &filename) {
    const std::bitset<NUMBERS> read = columns_read(r);
    for (int c = 0; c < NUMBERS; ++c)
        if (read[size_t(c)] && !column_domains[c].admits(r.v[c])) {
            const std::string owner = "'" + filename + "' line " + std::to_string(r.line) + ": " + r.keyword + " '" +
                                      r.name + "'";
            const auto text = r.texts.find(c);
            check_table_value(column_domains[c], owner, r.v[c], text == r.texts.end() ? nullptr : &text->second);
        }
}

// Refuses a row whose S is not a number, or does not follow from the row
// before's S and its own L; a row without an S field starts the count again.
// Run once the columns the rows need are known to be there: without an L
// column every S would seem out of line.
void check_S(const std::vector<Row> &rows, const std::string &filename) {
    double S_before = 0.0; // m, the S of the row before, where it had one
    bool S_stated = false;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        if (!r.has_S) {
            S_stated = false;
            continue;
        }
        double S = 0.0; // m, the row's exit as the table states it
        const bool is_number = table_number(r.S_text, S);
        const std::string where = "'" + filename + "' line " + std::to_string(r.line);
        check_table_value(table_S_domain, where, S, is_number ? nullptr : &r.S_text);
        if (S_stated && i > 0 && std::isfinite(r.v[L])) // else the L is refused
            check_table_S(S_before, S, r.v[L], where);
        S_before = S;
        S_stated = true;
    }
}

// Rows whose strength the header's P/Q scales.
bool is_magnet(const std::string &k) { return k == "SOLENOID" || strengths_built(k).any(); }

// The element of a row, none for an unknown keyword. `roll` (rad) comes in
// as the row's TILT and leaves as the roll to place the element with.
std::shared_ptr<Element> build(const Row &r, const Header &h, const std::string &filename, double &roll) {
    const std::string &k = r.keyword;
    const double *v = r.v;
    if (k == "DRIFT" || k == "INSTRUMENT" || k == "COLLIMATOR" || k == "MARKER")
        return std::make_shared<Drift>(v[L]);
    if (k == "MONITOR" || k == "HMONITOR" || k == "VMONITOR")
        return std::make_shared<Bpm>(v[L], 0.0, 0.0);
    if (k == "QUADRUPOLE") {
        // A skew strength: the kick -(K1L + i K1SL)(x + i y) is that of a
        // normal quadrupole of strength |K1L + i K1SL| rolled by
        // -arg(K1L + i K1SL) / 2.
        double K = v[K1L]; // 1/m
        if (v[K1SL] != 0.0) {
            const double twice_roll = std::atan2(v[K1SL], v[K1L]);
            K = std::hypot(v[K1L], v[K1SL]);
            if (std::isfinite(twice_roll)) // else K is not finite, which the quadrupole refuses
                roll -= twice_roll / 2.0;
        }
        // The strength directly from K: it stays finite for a thin lens.
        auto q = std::make_shared<Quadrupole>(v[L], K * h.P_over_Q);
        q->K1 = K / v[L];
        return q;
    }
    if (k == "KICKER" || k == "HKICKER" || k == "VKICKER") {
        auto c = std::make_shared<Corrector>(v[L], 0.0, 0.0);
        // The table's kicks raise px and py; the corrector deflects by +hk and -vk.
        c->set_KnL(h.P_over_Q, {{-v[HKICK], -v[VKICK]}});
        return c;
    }
    if (k == "SEXTUPOLE")
        return multipole(v, {2}, h);
    if (k == "OCTUPOLE")
        return multipole(v, {3}, h);
    if (is_thin_bend(r))
        return std::make_shared<ThinBend>(h.P_over_Q, strengths(v, {0, 1, 2, 3, 4, 5}), v[LRAD]);
    if (k == "MULTIPOLE")
        return multipole(v, {0, 1, 2, 3, 4, 5}, h);
    if (k == "RFCAVITY" && v[L] == 0.0) { // its amplitude VOLT / (T L) is infinite, and no step meets it
        row_warning(filename, r.line) << "RFCAVITY '" << r.name << "': thin RF cavities are not yet implemented, "
                                      << "replacing the cavity with a drift of length 0: it gives no energy\n";
        return std::make_shared<Drift>(0.0);
    }
    if (k == "RFCAVITY")
        return rf_cavity(r, h, filename);
    if (k == "SBEND" || k == "RBEND")
        return bend(r, h);
    if (k == "SOLENOID" && v[L] == 0.0) {
        row_warning(filename, r.line) << "SOLENOID '" << r.name
                                      << "': thin solenoids are not yet implemented, replacing the solenoid with a "
                                         "drift.\n";
        return std::make_shared<Drift>(0.0);
    }
    if (k == "SOLENOID") { // the field from the integrated strength KSI = KS L
        auto s = std::make_shared<Solenoid>(v[L], 0.0, 0.0);
        s->set_KS(v[KSI] / v[L], h.P_over_Q);
        return s;
    }
    return nullptr;
}

} // namespace

Lattice::Lattice(const std::string &filename) {
    std::ifstream file;
    if (!open_table_file(filename, file))
        return;
    Header h;
    std::map<std::string, size_t> column; // name -> position
    std::vector<Row> rows;
    std::string line;
    bool any_line = false, any_column_line = false;
    for (size_t number = 1; std::getline(file, line); ++number) {
        if (!table_line_readable(line, number, filename))
            return;
        const std::vector<std::string> t = table_tokens(line); // CR and blanks are white space
        if (t.empty())
            continue;
        any_line = true;
        if (line[0] == '@') {
            const std::string key = t.size() >= 2 ? t[1] : "";
            const std::string where = "'" + filename + "' line " + std::to_string(number);
            if (key == "CHARGE" || key == "PC") {
                const double value = table_header_value(t, key == "PC" ? table_PC_domain : CHARGE_domain, where);
                h.has_PC = h.has_PC || key == "PC";
                (key == "CHARGE" ? h.charge : h.momentum) = key == "PC" ? 1000.0 * value : value;
                h.P_over_Q = h.momentum / h.charge;
            } else if (key == "LENGTH") {
                h.length = table_header_value(t, LENGTH_domain, where);
            } else if (key == "ENERGY") {
                h.has_ENERGY = true;
                h.ENERGY_line = where;
                h.energy = 1000.0 * table_header_value(t, ENERGY_domain, where);
            }
        } else if (line[0] == '*') {
            any_column_line = true;
            for (size_t i = 1; i < t.size(); ++i)
                column[t[i]] = i - 1;
        } else if (line[0] != '$') {
            Row r;
            r.line = number;
            bool short_row = false;
            auto field = [&](const char *name) -> const std::string * {
                auto it = column.find(name);
                if (it == column.end())
                    return nullptr;
                if (it->second >= t.size()) {
                    short_row = true;
                    return nullptr;
                }
                return &t[it->second];
            };
            if (const std::string *f = field("KEYWORD"))
                r.keyword = unquoted(*f);
            if (const std::string *f = field("NAME"))
                r.name = unquoted(*f);
            for (int c = 0; c < NUMBERS; ++c) {
                const std::string *f = field(number_names[c]);
                r.missing[size_t(c)] = !f;
                if (f && !table_number(*f, r.v[c]))
                    r.texts[c] = *f;
            }
            if (const std::string *f = field("S")) {
                r.S_text = *f;
                r.has_S = true;
            }
            if (short_row)
                row_warning(filename, number) << "fewer fields than columns, the missing columns keep their defaults\n";
            rows.push_back(std::move(r));
        }
    }
    if (!any_line) {
        table_unread(filename, "the file is empty");
        return;
    }
    if (!rows.empty() && !any_column_line) { // every row would be a drift of length 0
        table_unread(filename, "no column-name line (one beginning with '*') names the columns");
        return;
    }
    for (const Row &r : rows) // a refused file says nothing else
        check_columns(r, filename);
    if (const std::string why = columns_lacking(rows, column); !why.empty()) {
        table_unread(filename, why);
        return;
    }
    check_S(rows, filename);
    // Every row would be a drift: a ring's bends straight, its magnets without strength.
    if (!rows.empty() && !column.count("KEYWORD"))
        file_warning(filename) << "the table has no KEYWORD column, so every row is built as a Drift of its L\n";
    // An ENERGY below the PC is a particle faster than light, whose beta the
    // RF cavities would take: refused as a PC out of its domain is.
    if (h.energy < 0.0 && !h.has_PC)
        HVX::refuse_argument(h.ENERGY_line.c_str(), "the ENERGY (", h.energy / 1000.0, " GeV) must not be below 0");
    if (h.has_PC && h.energy != 0.0 && !(h.energy >= h.momentum))
        HVX::refuse_argument(h.ENERGY_line.c_str(), "the ENERGY (", h.energy / 1000.0,
                             " GeV) must be 0 or at least the PC (", h.momentum / 1000.0, " GeV/c)");
    if (!h.has_PC && std::any_of(rows.begin(), rows.end(), [](const Row &r) { return is_magnet(r.keyword); })) {
        auto &w = file_warning(filename) << "no PC header line, so ";
        if (h.P_over_Q == 0.0)
            w << "P/Q is 0 and the magnets have no strength\n";
        else
            w << "the magnets are scaled to a momentum of 1 MeV/c (P/Q = " << h.P_over_Q << " MeV/c)\n";
    }
    // A cavity's VOLT is its gain on crest for the header's reference particle only.
    if (std::any_of(rows.begin(), rows.end(), [](const Row &r) { return r.keyword == "RFCAVITY" && r.v[L] != 0.0; })) {
        if (h.energy == 0.0)
            file_warning(filename) << (h.has_ENERGY ? "ENERGY is 0" : "no ENERGY header line")
                                   << ", so the RF cavities take beta as infinite and their transit-time factor as 1\n";
        else if (!h.has_PC)
            file_warning(filename) << "no PC header line, so the RF cavities take beta = 1 MeV/c / ENERGY = " << h.beta()
                                   << "\n";
    }
    for (const Row &r : rows) {
        double roll = r.v[TILT];
        std::shared_ptr<Element> e;
        try {
            e = build(r, h, filename, roll);
        } catch (const HVX::BeyondMemory &) {
            throw;
        } catch (const std::invalid_argument &refusal) { // a value no element can be built of: where it stands
            throw std::invalid_argument("'" + filename + "' line " + std::to_string(r.line) + ": " + r.keyword + " '" +
                                        r.name + "': " + refusal.what());
        }
        if (e) {
            warn_strengths_left_out(r, filename);
        } else {
            row_warning(filename, r.line) << r.keyword << " '" << r.name
                                          << "': element type not implemented - replacing it with a Drift.\n";
            e = std::make_shared<Drift>(r.v[L]);
        }
        e->set_name(r.name);
        append(e, 0.0, 0.0, 0.0, roll, 0.0, 0.0, "entrance");
    }
}
