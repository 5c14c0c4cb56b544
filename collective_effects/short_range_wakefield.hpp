#ifndef HALVEX_COLLECTIVE_EFFECTS_SHORT_RANGE_WAKEFIELD_HPP
#define HALVEX_COLLECTIVE_EFFECTS_SHORT_RANGE_WAKEFIELD_HPP

#include <memory>
#include <vector>

#include "collective_effects/wake_convolution.hpp"
#include "core/parameter_checks.hpp"
#include "elements/collective_effect.hpp"
#include "numerics/vectornd.hpp"

// Short-range wakes of a periodic accelerating structure from its cell
// geometry (iris radius a, gap g, period L) by the scaling fits
// s00 = 0.41 a^1.8 g^1.6 / L^2.4 and s0 = 0.169 a^1.79 g^0.38 / L^1.17:
//   W_L(s)  = Z0 c / (pi a^2) exp(-sqrt(|s| / s00))                       V/pC/m
//   W_T(s)  = -4 Z0 c s0 / (pi a^4) [1 - (1 + sqrt(|s|/s0)) exp(-sqrt(|s|/s0))]  V/pC/m/mm
// W_L(0) is halved (a point charge sees half its own wake). A tapered
// structure interpolates its geometry from the first to the last cell along
// the owning element; cells may sit off axis by random offsets.
class ShortRangeWakefield : public CollectiveEffect {
public:
    static constexpr const char *class_name = "ShortRangeWakefield";
    // The fits hold for a real cell: a length of 0, below 0 or not finite
    // gives infinite or NaN wakes.
    static constexpr HVX::Domain a_domain{"iris radius a", "m", HVX::Range::finite_positive};
    static constexpr HVX::Domain g_domain{"gap g", "m", HVX::Range::finite_positive};
    static constexpr HVX::Domain L_domain{"period L", "m", HVX::Range::finite_positive};
    // A spread's sign only mirrors the draws; 0 puts every cell on the axis.
    static constexpr HVX::Domain dx_domain{"spread dx", "mm", HVX::Range::finite};
    static constexpr HVX::Domain dy_domain{"spread dy", "mm", HVX::Range::finite};

    double a[2] = {0.0, 0.0}; // m, iris radius of the first and last cell
    double g[2] = {0.0, 0.0}; // m, gap
    double L[2] = {0.0, 0.0}; // m, period
    size_t Ncells = 1;
    std::vector<double> cell_dx, cell_dy; // mm, one offset per cell

private:
    double a2 = 0.0;             // m^2, current iris radius squared
    double minus_s00 = 0.0;      // m, longitudinal scale length, negated
    double minus_s0 = 0.0;       // m, transverse scale length, negated
    double transverse_coef = 0.0; // m^-3, -s0 / a^4
    wake::Convolution grid;

public:
    // One cell of geometry (a, g, L), m. A length outside its domain, or a
    // geometry whose wake scales overflow, is refused (std::invalid_argument).
    ShortRangeWakefield(double a_ = 1.0, double g_ = 1.0, double L_ = 1.0);
    // Entries 0 and 1 of each vector: first and last cell (m); Ncells >= 1.
    // Throws std::invalid_argument otherwise, or for lengths as above.
    ShortRangeWakefield(const VectorNd &a_, const VectorNd &g_, const VectorNd &L_, size_t Ncells_);

    double w_long(double s) const;   // s: m, negative behind the source; V/pC/m
    double w_transv(double s) const; // V/pC/m per mm of offset

    // New offsets uniform in [-d/2, d/2) (mm) for every cell: all x first,
    // then all y. Spreads that are not finite are refused before any draw.
    void scatter_cells(double dx, double dy);
    // Rounded to 2^k - 1; a count too large is refused with a message.
    void set_nbins(size_t n);
    size_t get_nbins() const { return grid.nbins; }

    std::shared_ptr<CollectiveEffect> clone() const override {
        return std::make_shared<ShortRangeWakefield>(*this);
    }

    using CollectiveEffect::compute_force;
    // S: mm from the owner's entrance, selects the cell and taper.
    Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S, double dS,
                          const ParticleSelector &selector = ParticleSelector()) override;
    // The cell and taper follow the mean Z of the accepted particles.
    Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt,
                           const ParticleSelector &selector = ParticleSelector()) override;

private:
    // The wake parameters of one cell's geometry.
    struct Scales {
        double a2, minus_s00, minus_s0, transverse_coef;
    };
    static Scales scales_of(double a_, double g_, double L_);
    // Refuses a geometry whose wake parameters are not finite numbers other than 0.
    static void check_scales(double a_, double g_, double L_);
    void set_geometry(double a_, double g_, double L_);
    // Fraction of the structure passed at S mm; 0 without an owner of length.
    double fraction(double S) const;
    template <class Bunch> Bunch compute_force_(MatrixNd &F, const Bunch &bunch, double S, double dt,
                                                const ParticleSelector &selector);
};

#endif
