/*
 * Tracks particles through a stretch of beam line given as a table of Twiss functions. A
 * constructor that takes a matrix or a file checks the values, hands the rows to set_points, which
 * fills the column vectors, and has init_splines build the interpolation over them. In a pass,
 * track0_initialize has to run before track0: it counts the live particles and, for a one-point
 * line, stores the beam's own optics. track0 then reads the optics at both ends of a step and
 * applies the map between them, with a set of splines per thread. track0_finalize compares the
 * survivors with the stored count and explains a total loss.
 */
#include "tracking/transfer_line.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "tracking/home_path.hpp"
#include "tracking/table_tokens.hpp"

namespace {
constexpr const char *class_name = "TransferLine";
}

// The seven columns up to MUY are needed; DX to DPY may be left out. An empty matrix, or one of
// another width, leaves the line without points, and track0 then changes nothing.
TransferLine::TransferLine(const MatrixNd &table, double P, double DQ1, double DQ2, double ALFA)
    : P(P), DQ1(DQ1), DQ2(DQ2), ALFA(ALFA) {
    P_domain.check(class_name, P);
    DQ1_domain.check(class_name, DQ1);
    DQ2_domain.check(class_name, DQ2);
    ALFA_domain.check(class_name, ALFA);
    const size_t r = table.size1(), c = table.size2();
    if (table.empty() || c < 7 || c > 11) {
        HVX::error() << "TransferLine() requires a 7-to-11-column matrix as an input\n";
        return;
    }
    for (size_t i = 0; i < r; ++i)
        for (size_t j = 0; j < c; ++j)
            if (const HVX::Domain &d = column_domains[j]; !d.admits(table(i, j)))
                HVX::refuse_parameter(class_name, (std::string(d.parameter) + " of row " + std::to_string(i)).c_str(),
                                      table(i, j), d.unit, HVX::range_condition(d.range));
    std::vector<std::array<double, 11>> rows(r);
    for (size_t i = 0; i < r; ++i) {
        // With c = 7, fields 7 to 10 keep this 0, so the line has no dispersion.
        rows[i].fill(0.0);
        for (size_t j = 0; j < c; ++j)
            rows[i][j] = table(i, j);
        // A matrix of one row therefore has S = 0 and length 0, which track0 treats as the
        // identity.
        rows[i][0] -= table(0, 0); // the line starts at S = 0
    }
    set_points(rows);
    init_splines();
}

// '@' lines give header values, a '*' line names the columns, '$' lines are passed over and other
// non-blank lines are rows. The parameter P hides the member of that name, so a momentum found in
// the file has to be written through this->P.
TransferLine::TransferLine(const std::string &filename, double P) : P(P) {
    if (P != -1.0) // -1: the file's PC
        P_domain.check(class_name, P);
    std::ifstream file;
    if (!open_table_file(filename, file))
        return;
    static const char *const names[11] = {"L",   "BETX", "ALFX", "MUX", "BETY", "ALFY",
                                          "MUY", "DX",   "DPX",  "DY",  "DPY"};
    std::map<std::string, size_t> column; // name -> field position
    std::vector<std::array<double, 11>> rows;
    std::vector<size_t> row_lines;
    double S_sum = 0.0; // m, exit of the row read last
    double S_before = 0.0; // m, the S column of the row read last, where it had one
    bool S_stated = false;
    bool P_from_file = false;
    std::string line;
    bool any_line = false, any_row = false;
    for (size_t number = 1; std::getline(file, line); ++number) {
        if (!table_line_readable(line, number, filename))
            return;
        const std::vector<std::string> t = table_tokens(line);
        // Past this test the line has at least one token, so line[0] exists. A file of blank lines
        // alone never sets any_line and is reported as empty.
        if (t.empty())
            continue;
        any_line = true;
        // Refusals name the line and the header key or column given.
        const std::string where = "'" + filename + "' line " + std::to_string(number);
        if (line[0] == '@') {
            const std::string key = t.size() >= 2 ? t[1] : "";
            if (key == "ALFA") {
                ALFA = table_header_value(t, ALFA_domain, where);
            } else if (key == "DQ1") {
                DQ1 = table_header_value(t, DQ1_domain, where);
            } else if (key == "DQ2") {
                DQ2 = table_header_value(t, DQ2_domain, where);
            } else if (key == "PC" && P == -1.0 && !P_from_file) { // an explicit momentum wins, then the first PC
                // The member is in MeV/c: a header value of 0.5 is stored as 500.
                this->P = 1000.0 * table_header_value(t, table_PC_domain, where);
                P_from_file = true;
            }
        } else if (line[0] == '*') {
            // A later name line replaces the earlier one for the rows after it. Positions shift by
            // one because the '*' is a token that rows do not have: in "* NAME L BETX", L is token
            // 2 but field 1 of a row.
            column.clear();
            for (size_t i = 1; i < t.size(); ++i)
                column[t[i]] = i - 1;
            std::vector<std::string> lacking;
            for (const char *required : {"L", "BETX", "ALFX", "MUX", "BETY", "ALFY", "MUY"})
                if (!column.count(required))
                    lacking.push_back(required);
            if (!lacking.empty()) {
                std::string why = "line " + std::to_string(number) + " names no ";
                for (size_t i = 0; i < lacking.size(); ++i)
                    why += (i == 0 ? "" : i + 1 == lacking.size() ? " and " : ", ") + lacking[i];
                table_unread(filename, why + (lacking.size() > 1 ? " columns" : " column") +
                                           ", which a transfer line needs");
                return;
            }
        } else if (line[0] != '$') {
            // Set before the skip below, so that after the loop rows without column names can be
            // told from a table without rows.
            any_row = true;
            if (column.empty()) // no column names to read it by
                continue;
            // A field that a named column lacks would read as 0: a beta of 0
            // sends the particles to infinity.
            const char *lacking = nullptr; // the first column the row stops short of
            // The leftmost missing column is the one reported: for a row of 5 fields with BETY at
            // position 5 and MUY at 7, the message names BETY as field 6.
            size_t at = 0;
            for (const char *name : names)
                if (auto it = column.find(name);
                    it != column.end() && it->second >= t.size() && (!lacking || it->second < at)) {
                    at = it->second;
                    lacking = name;
                }
            if (lacking)
                HVX::refuse_argument(where.c_str(), "the ", lacking, " (field ", at + 1, ") is missing: the row has ",
                                     t.size(), t.size() == 1 ? " field" : " fields");
            std::array<double, 11> row;
            for (size_t k = 0; k < 11; ++k) {
                auto it = column.find(names[k]);
                row[k] = 0.0; // an absent optional column
                if (it != column.end()) {
                    // This index relies on the test above having refused rows too short for a
                    // named column.
                    const std::string &field = t[it->second];
                    const bool is_number = table_number(field, row[k]);
                    check_table_value(k == 0 ? L_domain : column_domains[k], where, row[k],
                                      is_number ? nullptr : &field);
                }
            }
            if (auto it = column.find("S"); it != column.end() && it->second < t.size()) {
                double S_row = 0.0; // m, the row's exit as the table states it
                const std::string &field = t[it->second];
                const bool is_number = table_number(field, S_row);
                check_table_value(table_S_domain, where, S_row, is_number ? nullptr : &field);
                // The comparison takes the row's own length, so it must come before row[0] is
                // overwritten with the running sum. The first row has no predecessor to compare
                // with.
                if (!rows.empty() && S_stated)
                    check_table_S(S_before, S_row, row[0], where);
                S_before = S_row;
                S_stated = true;
            } else {
                // A row without S breaks the chain: the next row must not be compared with an S
                // from further back.
                S_stated = false;
            }
            // Positions are the sum of the lengths, while the S column serves only as a check:
            // lengths 0, 0.5 and 0.3 give S = 0, 0.5 and 0.8.
            S_sum += row[0];
            row[0] = S_sum;
            rows.push_back(row);
            row_lines.push_back(number);
        }
    }
    if (!any_line) {
        table_unread(filename, "the file is empty");
        return;
    }
    if (any_row && column.empty()) {
        table_unread(filename, "no column-name line (one beginning with '*') names the columns");
        return;
    }
    // A table without rows passes, as it has no points to map a particle with.
    if (this->P == -1.0 && !rows.empty()) // no reference momentum to map the rows with
        HVX::refuse_argument(class_name, "the P (-1 MeV/c) must be finite and above 0: '", filename,
                             "' has no PC header line to take it from");
    table_file = filename;
    set_points(rows, row_lines);
    init_splines();
}

// The splines are raw pointers owned by one object, and sharing them would free them twice, so the
// copy builds its own from the copied columns. The count of live particles belongs to a pass and
// is not copied.
TransferLine::TransferLine(const TransferLine &other) : Element(other) {
    copy_table(other);
    init_splines();
}

TransferLine &TransferLine::operator=(const TransferLine &other) {
    if (this == &other)
        return *this;
    Element::operator=(other);
    copy_table(other);
    // The old splines must be freed first: init_splines overwrites their pointers, which would
    // leak them.
    free_splines();
    init_splines();
    return *this;
}

TransferLine::~TransferLine() { free_splines(); }

void TransferLine::copy_table(const TransferLine &other) {
    auto mine = columns();
    // columns() returns writable pointers and so is not const; the other line is only read here.
    auto theirs = const_cast<TransferLine &>(other).columns();
    for (size_t k = 0; k < 11; ++k)
        *mine[k] = *theirs[k];
    P = other.P;
    DQ1 = other.DQ1;
    DQ2 = other.DQ2;
    ALFA = other.ALFA;
    entrance_info = other.entrance_info;
    table_file = other.table_file;
    lines = other.lines;
}

void TransferLine::set_points(const std::vector<std::array<double, 11>> &rows, const std::vector<size_t> &row_lines) {
    // Rows at one S are the optics after each element there (thin ones,
    // markers): the last holds what leaves that point.
    std::vector<std::array<double, 11>> kept;
    lines.clear();
    for (size_t i = 0; i < rows.size(); ++i) {
        // A matrix comes without line numbers, so its rows are counted from 1.
        const size_t line = i < row_lines.size() ? row_lines[i] : i + 1;
        if (kept.empty() || rows[i][0] != kept.back()[0]) {
            kept.push_back(rows[i]);
            lines.push_back(line);
        } else {
            kept.back() = rows[i];
            lines.back() = line;
        }
    }
    // The splines need S to grow; a NaN S is refused as well.
    for (size_t k = 1; k < kept.size(); ++k)
        if (!(kept[k][0] > kept[k - 1][0])) {
            HVX::error() << "TransferLine() requires S to increase along the table\n";
            // Clearing also ends the loop, and the columns below shrink to nothing, so a refused
            // table becomes a line that track0 passes through unchanged.
            kept.clear();
            lines.clear();
        }
    auto c = columns();
    for (size_t j = 0; j < 11; ++j) {
        c[j]->resize(kept.size());
        for (size_t k = 0; k < kept.size(); ++k)
            (*c[j])[k] = kept[k][j];
    }
}

// Spline j interpolates column j + 1, as column 0 is S: index 0 is BETX and 9 is DPY. GSL keeps
// its own copy of the points, so the splines have to be rebuilt whenever the columns change. One
// point gives nothing to interpolate; track0 handles that case apart.
void TransferLine::init_splines() {
    const size_t n = S.size();
    if (n <= 1)
        return;
    const size_t T = HVX::max_number_of_threads;
    accelerators.assign(T, nullptr);
    splines.assign(T, {});
    const auto c = columns();
    for (size_t i = 0; i < T; ++i) {
        accelerators[i] = gsl_interp_accel_alloc();
        for (size_t j = 0; j < 10; ++j) {
            // GSL's cubic spline needs at least three points, so two are joined by a straight
            // line.
            splines[i][j] = gsl_spline_alloc(n == 2 ? gsl_interp_linear : gsl_interp_cspline, n);
            gsl_spline_init(splines[i][j], S.data(), c[j + 1]->data(), n);
        }
    }
}

// Leaves both vectors empty, so a second call, or one on a line that never had splines, does
// nothing.
void TransferLine::free_splines() {
    for (gsl_interp_accel *&a : accelerators) {
        if (a)
            gsl_interp_accel_free(a);
        a = nullptr;
    }
    for (auto &set : splines)
        for (gsl_spline *&s : set) {
            if (s)
                gsl_spline_free(s);
            s = nullptr;
        }
    accelerators.clear();
    splines.clear();
}

double TransferLine::get_length() const {
    const size_t n = S.size();
    // A single point lies S[0] beyond the entrance: a file with one row of L = 3 is 3 m long. With
    // more points the length runs from the first to the last, so S from 0.5 to 4.5 gives 4 m.
    return n >= 2 ? S[n - 1] - S[0] : n == 1 ? S[0] : 0.0;
}

// On a one-point line the first bunch's optics serve for the whole beam, the other bunches
// included.
void TransferLine::track0_initialize(Beam &beam, bool) {
    alive_at_entrance = 0;
    for (const Bunch6d &b : beam)
        alive_at_entrance += b.get_ngood();
    // A one-point line maps each beam from its own entrance optics; a
    // bunch's dispersion is per (E - E_ref) / P_ref, as the table's.
    if (S.size() == 1 && beam.size() > 0)
        entrance_info = beam[0].get_info();
}

// Needs at least one point, since S[k] is read untested. With S = 0, 1, 2, a position of 1.5 names
// the point at 2, and one past the end names the last.
std::string TransferLine::row_at(double s) const {
    size_t k = 0; // the first point at or beyond s
    while (k + 1 < S.size() && S[k] < S[0] + s)
        ++k;
    std::ostringstream text;
    if (table_file.empty())
        text << "row " << (k < lines.size() ? lines[k] : k + 1) << " of its table";
    else
        text << "'" << table_file << "' line " << (k < lines.size() ? lines[k] : k + 1);
    text << " (S = " << S[k] << " m)";
    return text.str();
}

namespace {
const char *const function_names[10] = {"BETX", "ALFX", "MUX", "BETY", "ALFY", "MUY", "DX", "DPX", "DY", "DPY"};
// What makes a map from optics with these values undefined, or empty.
std::string unusable(const double q[10], const char *const names[10]) {
    std::ostringstream text;
    // Indices 0 and 3 are the two betas, which must also be above 0 because the map divides by
    // them and takes their roots. The first bad value ends the search.
    for (size_t j = 0; j < 10; ++j)
        if (!std::isfinite(q[j]) || ((j == 0 || j == 3) && !(q[j] > 0.0))) {
            text << names[j] << " " << q[j] << (j == 0 || j == 3 ? " m" : "");
            return text.str();
        }
    return "";
}
} // namespace

// Searches for the cause after the pass by reading the optics again; an empty result means that
// none was found in them. It borrows the splines and accelerator of thread 0, so it must not run
// beside track0 on that thread.
std::string TransferLine::why_all_lost() const {
    const size_t n = S.size();
    const double L = get_length();
    if (n == 1) {
        const Bunch6d_info &e = entrance_info;
        const double q[10] = {e.beta_x, e.alpha_x, 0.0, e.beta_y, e.alpha_y, 0.0, e.disp_x, e.disp_px, e.disp_y,
                              e.disp_py};
        static const char *const beam_names[10] = {"beta_x", "alpha_x", "", "beta_y", "alpha_y", "",
                                                   "disp_x", "disp_px", "disp_y", "disp_py"};
        const std::string bad = unusable(q, beam_names);
        if (!bad.empty())
            return "a table of one row, " + row_at(0.0) + ", maps each beam from the beam's own optics at the "
                   "entrance, and this beam has " + bad + " (a bunch without spread in a plane has none there). "
                   "Give the table a first row of L = 0 with the optics at the entrance";
        return "";
    }
    if (n < 2 || L == 0.0)
        return "";
    // The optics at every step's ends, as the steps read them.
    const uint64_t N = step_count();
    // Holds the optics of the step before, so it has meaning only from k = 1 on. Going from a beta
    // of 1e-200 m to 1e200 m, the ratio overflows although each value passes by itself.
    double prev[10] = {};
    // Interpolated values need this test even where the table's betas are all above 0: a cubic
    // spline can swing below 0 between its points.
    for (uint64_t k = 0; k <= N; ++k) {
        const double s = double(k) * L / double(N);
        const double z = std::clamp(S[0] + s, S[0], S[n - 1]);
        double q[10];
        for (size_t j = 0; j < 10; ++j)
            q[j] = gsl_spline_eval(splines[0][j], z, accelerators[0]);
        std::string bad = unusable(q, function_names);
        // Betas far apart overflow the map's ratios between them.
        for (size_t j : {size_t(0), size_t(3)})
            if (bad.empty() && k > 0 &&
                !(std::isfinite(std::sqrt(q[j] / prev[j])) && std::isfinite(1.0 / std::sqrt(q[j] * prev[j]))))
                bad = std::string(function_names[j]) + " " + std::to_string(q[j]) + " m after " +
                      std::to_string(prev[j]) + " m, too far apart for the map between them";
        if (!bad.empty()) {
            std::ostringstream text;
            text << "at S = " << z - S[0] << " m from its start, next to " << row_at(s) << ", its optics give "
                 << bad << ", which no map can use";
            return text.str();
        }
        std::copy(q, q + 10, prev);
    }
    return "";
}

// One survivor in any bunch keeps this silent, as does a beam that had no live particle at the
// entrance.
void TransferLine::track0_finalize(Beam &beam, bool) {
    if (alive_at_entrance == 0)
        return;
    for (const Bunch6d &b : beam)
        if (b.get_ngood() > 0)
            return;
    const std::string why = why_all_lost();
    HVX::warning() << describe() << " lost every particle that entered it: "
                   << (why.empty() ? std::string("its map made their coordinates not finite") : why) << "\n";
}

namespace {

struct Optics {
    double beta, alpha, mu, D, Dp; // m, -, 2 pi, m, rad
};

// Sine and cosine of psi + eps, to third order in the chromatic shift eps.
inline void shifted_phase(double psi, double eps, double &S, double &C) {
    // These are Taylor terms, good only for small eps: at psi = 0 and eps = 0.1, C comes out as
    // 0.995 against a cosine of 0.995004.
    const double s = std::sin(psi), c = std::cos(psi), e2 = eps * eps / 2.0, e3 = eps * eps * eps / 6.0;
    S = s + eps * c - e2 * s - e3 * c;
    C = c - eps * s - e2 * c + e3 * s;
}

// The Twiss transfer matrix from a to b of the betatron part, the offset
// from the dispersive orbit of the energy deviation PT: a particle on that
// orbit at a stays on it at b.
inline void transport(double &x, double &xp, const Optics &a, const Optics &b, double eps, double PT) {
    double Sp, Cp;
    shifted_phase(2.0 * M_PI * (b.mu - a.mu), eps, Sp, Cp);
    // Both offsets are taken before x is overwritten, since the new xp needs the old x. The factor
    // 1000 turns m into mm and rad into mrad: D = 2 m at PT = 0.001 is 2 mm. With betas of 4 and 1
    // m, alphas of 0 and a quarter turn of phase, root is 2 m and an angle of 1 mrad becomes 2 mm.
    const double x0 = x - 1000.0 * a.D * PT, xp0 = xp - 1000.0 * a.Dp * PT, root = std::sqrt(a.beta * b.beta);
    x = std::sqrt(b.beta / a.beta) * (Cp + a.alpha * Sp) * x0 + root * Sp * xp0 + 1000.0 * b.D * PT;
    xp = ((a.alpha - b.alpha) * Cp - (1.0 + a.alpha * b.alpha) * Sp) * x0 / root +
         std::sqrt(a.beta / b.beta) * (Cp - b.alpha * Sp) * xp0 + 1000.0 * b.Dp * PT;
}

} // namespace

void TransferLine::track0(Particle &p, int a, int b, int N, size_t thread) const {
    const size_t n = S.size();
    const double L = get_length();
    if (n == 0 || L == 0.0) // a line of no length is the identity
        return;
    // Maps from step a to step b of N equal steps. With b below a, ds is negative, and time and
    // lifetime run back as well.
    const double s0 = a * L / N, s1 = b * L / N, ds = s1 - s0; // m
    Optics x0, x1, y0, y1;
    if (n >= 2) {
        // The table may start at any S; the rounding of b L / N must not
        // leave it.
        auto at = [&](double s, Optics &h, Optics &v) {
            // GSL raises a domain error for a position outside the table's range.
            const double z = std::clamp(S[0] + s, S[0], S[n - 1]);
            // The accelerator remembers the last interval found, so a lookup writes to it even in
            // this const method. The thread index must be below HVX::max_number_of_threads and
            // differ between concurrent calls.
            gsl_interp_accel *acc = accelerators[thread];
            const auto &f = splines[thread];
            double q[10];
            for (size_t j = 0; j < 10; ++j)
                q[j] = gsl_spline_eval(f[j], z, acc);
            h = {q[0], q[1], q[2], q[6], q[7]};
            v = {q[3], q[4], q[5], q[8], q[9]};
        };
        at(s0, x0, y0);
        at(s1, x1, y1);
    } else {
        const Bunch6d_info &e = entrance_info;
        // One point has no neighbour in the table, so the optics run linearly from the beam's own
        // at g = 0 to the point's at g = 1: betas of 4 and 12 m give 6 m at g = 0.25. The phase
        // starts from 0.
        auto mix = [](double entrance, double point, double g) { return (1.0 - g) * entrance + g * point; };
        auto at = [&](double g, Optics &h, Optics &v) {
            h = {mix(e.beta_x, BETX[0], g), mix(e.alpha_x, ALFX[0], g), mix(0.0, MUX[0], g), mix(e.disp_x, DX[0], g),
                 mix(e.disp_px, DPX[0], g)};
            v = {mix(e.beta_y, BETY[0], g), mix(e.alpha_y, ALFY[0], g), mix(0.0, MUY[0], g), mix(e.disp_y, DY[0], g),
                 mix(e.disp_py, DPY[0], g)};
        };
        at(double(a) / N, x0, y0);
        at(double(b) / N, x1, y1);
    }
    // Dispersions and chromaticities are per PT = (E - E0) / P, the energy
    // deviation over the reference momentum; the path length per delta.
    const double delta = (p.Pc - P) / P;
    const double E = std::hypot(p.mass, p.Pc), beta = std::fabs(p.Pc) / E;
    // Uses E - E0 = (Pc^2 - P^2) / (E + E0). For mass and P both 1000 and Pc = 1001, PT is about
    // 0.000707 while delta is 0.001, so the two cannot be swapped.
    const double PT = (p.Pc - P) * (p.Pc + P) / (E + std::hypot(p.mass, P)) / P; // E - E0 without cancelling
    // The share ds / L spreads the chromatic phase over the steps, so that they add up to that of
    // the whole line: with DQ1 = -4, PT = 0.001 and a quarter of the length, eps is about -0.0063.
    transport(p.x, p.xp, x0, x1, 2.0 * M_PI * DQ1 * (ds / L) * PT, PT);
    transport(p.y, p.yp, y0, y1, 2.0 * M_PI * DQ2 * (ds / L) * PT, PT);
    // The angles are those just updated by transport, so the slope at the step's exit sets the
    // path. On axis, with delta = 0 and beta = 1, a step of 0.5 m adds 500 mm/c.
    const double dt = (1.0 + ALFA * delta) * ds * std::hypot(1000.0, p.xp, p.yp) / beta; // mm/c
    p.t += dt;
    // E / mass is the Lorentz factor, so the lifetime shrinks by the time that passes in the
    // particle's own frame.
    p.lifetime -= dt / (E / p.mass);
}
