#ifndef HALVEX_TRACKING_TRANSFER_LINE_HPP
#define HALVEX_TRACKING_TRANSFER_LINE_HPP

#include <array>
#include <string>
#include <vector>

#include <gsl/gsl_spline.h>

#include "beam/bunch6d_info.hpp"
#include "elements/element.hpp"

// A stretch of beam line known only by its Twiss functions along S: each
// step maps a particle with the linear transfer matrix between the optics at
// its two ends, with the chromatic phase shift and the dispersive offsets of
// its momentum deviation, and advances its time by the path it travels.
// Table columns: S (m), BETX (m), ALFX, MUX (2 pi), BETY, ALFY, MUY, then
// optionally DX (m), DPX (rad), DY, DPY, per PT = (E - E0) / (P c) as the
// design program writes them, as are DQ1 and DQ2.
class TransferLine : public Element {
public:
    std::vector<double> S, BETX, ALFX, MUX, BETY, ALFY, MUY, DX, DPX, DY, DPY;
    double P = 0.0;    // MeV/c, reference momentum
    double DQ1 = 0.0;  // horizontal chromaticity of the whole line
    double DQ2 = 0.0;  // vertical chromaticity
    double ALFA = 0.0; // momentum compaction
    // What a table must hold: a reference momentum, chromaticities or optics
    // that are not finite, or a beta not above 0, map every particle to NaN.
    // Columns in the matrix's order; a file's first column is L, the length
    // of each row, in place of S.
    static constexpr HVX::Domain P_domain{"P", "MeV/c", HVX::Range::finite_positive};
    static constexpr HVX::Domain DQ1_domain{"DQ1", "", HVX::Range::finite};
    static constexpr HVX::Domain DQ2_domain{"DQ2", "", HVX::Range::finite};
    static constexpr HVX::Domain ALFA_domain{"ALFA", "", HVX::Range::finite};
    static constexpr HVX::Domain column_domains[11] = {
        {"S", "m", HVX::Range::finite},     {"BETX", "m", HVX::Range::finite_positive},
        {"ALFX", "", HVX::Range::finite},   {"MUX", "2 pi", HVX::Range::finite},
        {"BETY", "m", HVX::Range::finite_positive}, {"ALFY", "", HVX::Range::finite},
        {"MUY", "2 pi", HVX::Range::finite}, {"DX", "m", HVX::Range::finite},
        {"DPX", "rad", HVX::Range::finite}, {"DY", "m", HVX::Range::finite},
        {"DPY", "rad", HVX::Range::finite}};
    static constexpr HVX::Domain L_domain{"L", "m", HVX::Range::finite};

    // The beam's optics at the entrance of a one-point line, taken from each
    // beam it receives.
    Bunch6d_info entrance_info;

    TransferLine() = default;
    TransferLine(const MatrixNd &table, double P, double DQ1 = 0.0, double DQ2 = 0.0, double ALFA = 0.0);
    // A Quorvel Twiss file; P = -1 takes the momentum from its "PC" header.
    explicit TransferLine(const std::string &filename, double P = -1.0);
    TransferLine(const TransferLine &other);
    TransferLine &operator=(const TransferLine &other);
    ~TransferLine() override;

    std::shared_ptr<Element> clone() const override { return std::make_shared<TransferLine>(*this); }
    double get_length() const override; // m
    using Element::track0_initialize;
    void track0_initialize(Beam &beam, bool backward) override;
    using Element::track0_finalize;
    // A pass that lost every particle that entered it says why, naming the
    // table's row whose optics the map could not use.
    void track0_finalize(Beam &beam, bool backward) override;
    void track0(Particle &p, int step_from, int step_to, int nsteps_total, size_t thread) const override;

private:
    // Where each point was read: the file's name and its line numbers; no
    // file for a matrix, whose points are named by row.
    std::string table_file;
    std::vector<size_t> lines;
    size_t alive_at_entrance = 0; // of the pass under way
    // The point nearest S (m from the line's start) as a message names it.
    std::string row_at(double s) const;
    // Why the map turns every particle's coordinates to NaN, or empty.
    std::string why_all_lost() const;

    // One accelerator and ten splines (BETX .. DPY over S) per thread index:
    // no lookup state is shared between threads.
    std::vector<gsl_interp_accel *> accelerators;
    std::vector<std::array<gsl_spline *, 10>> splines;

    std::array<std::vector<double> *, 11> columns() {
        return {&S, &BETX, &ALFX, &MUX, &BETY, &ALFY, &MUY, &DX, &DPX, &DY, &DPY};
    }
    void copy_table(const TransferLine &other);
    // Keeps the last of consecutive rows with equal S; refuses a table whose
    // S does not grow. Rows hold the eleven columns.
    void set_points(const std::vector<std::array<double, 11>> &rows, const std::vector<size_t> &row_lines = {});
    void init_splines();
    void free_splines();
};

#endif
