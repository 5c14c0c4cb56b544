#ifndef HALVEX_COLLECTIVE_EFFECTS_LONG_RANGE_WAKEFIELD_HPP
#define HALVEX_COLLECTIVE_EFFECTS_LONG_RANGE_WAKEFIELD_HPP

#include <memory>
#include <vector>

#include "collective_effects/wake_convolution.hpp"
#include "core/parameter_checks.hpp"
#include "elements/collective_effect.hpp"
#include "numerics/mesh_lint.hpp"

// Long-range wakes of the higher-order modes of a structure, each mode a
// damped resonator of wavelength lambda = c / f1:
//   w_x(s) = sum A exp(pi s / (Q lambda)) sin(-2 pi s / lambda) cos(pol)   V/pC/m per mm
//   w_L(s) = sum lambda 1000 A exp(pi s / (Q lambda)) cos(2 pi s / lambda) / (2 pi)   V/pC/m
// for s < 0 behind the source (w_y with sin(pol); NaN pol: both planes in
// full); w_L(0) is half the limit from behind. Parameter matrices: columns
// are modes, rows positions spread evenly from the entrance to the exit of
// the owning element. Within a bunch the wakes are convolved on a grid; the
// bunches of a train act on each other as point charges at their centroids.
class LongRangeWakefield : public CollectiveEffect {
public:
    static constexpr const char *class_name = "LongRangeWakefield";
    // Every given entry: a NaN or infinite amplitude, a frequency or Q not
    // above 0 would give a NaN wake or drop the mode without a word. An
    // amplitude must also keep the mode's peak wake, lambda 1000 A / (2 pi),
    // finite. Q may be infinite (an undamped mode); a NaN polarization means
    // none (both planes in full).
    static constexpr HVX::Domain A_domain{"A", "V/pC/mm/m", HVX::Range::finite};
    static constexpr HVX::Domain f1_domain{"f1", "GHz", HVX::Range::finite_positive};
    static constexpr HVX::Domain Q_domain{"Q", "", HVX::Range::positive};
    static constexpr HVX::Domain polarization_domain{"polarization", "deg", HVX::Range::finite,
                                                     "finite, or NaN: unpolarised"};

    std::vector<Mesh1d_LINT> A_table, f1_table, Q_table, polarization_table; // one mesh per mode, node = row
    std::vector<double> A;            // V/pC/mm/m, current amplitudes
    std::vector<double> f1;           // GHz
    std::vector<double> Q;            // quality factors
    std::vector<double> polarization; // degrees, NaN unpolarised

private:
    size_t nbins = 63;      // as given: bunch grid intervals, train grid points
    wake::Convolution grid{true};
    Mesh1d_LINT train_potential_x, train_potential_y, train_potential_long; // max(nbins, 2) nodes
    std::vector<double> train_wake_x, train_wake_y, train_wake_long;    // the wakes on the train grid

public:
    // Refuses (std::invalid_argument) a given entry outside its domain.
    LongRangeWakefield(const MatrixNd &A_, const MatrixNd &f1_, const MatrixNd &Q_, const MatrixNd &polarization_);
    LongRangeWakefield(const MatrixNd &A_, const MatrixNd &f1_, const MatrixNd &Q_);

    // s: m, negative behind the source
    double w_long(double s) const; // V/pC/m
    double w_x(double s) const;    // V/pC/m per mm of offset
    double w_y(double s) const;

    // Stored as given; a count too large for the workspace is refused with a
    // message and the previous one kept.
    void set_nbins(size_t n);
    size_t get_nbins() const { return nbins; }

    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<LongRangeWakefield>(*this); }

    using CollectiveEffect::compute_force;
    // S: mm from the owner's entrance, selects the row of the parameters.
    Beam compute_force(std::valarray<MatrixNd> &forces, const Beam &beam, double S, double dS,
                       const ParticleSelector &selector = ParticleSelector()) override;
    Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S, double dS,
                          const ParticleSelector &selector = ParticleSelector()) override;
    // Refused with a message: a zero force.
    Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt,
                           const ParticleSelector &selector = ParticleSelector()) override;

private:
    // The current parameters at S mm along the owner.
    void set_position(double S);
    template <class Term> double mode_sum(double s, Term &&term) const;
    template <class Share> double w_transverse(double s, Share &&share) const;
};

#endif
