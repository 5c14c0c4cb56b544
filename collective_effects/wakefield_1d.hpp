#ifndef HALVEX_COLLECTIVE_EFFECTS_WAKEFIELD_1D_HPP
#define HALVEX_COLLECTIVE_EFFECTS_WAKEFIELD_1D_HPP

#include <memory>
#include <type_traits>

#include "collective_effects/table_domains.hpp"
#include "collective_effects/wake_convolution.hpp"
#include "elements/collective_effect.hpp"
#include "numerics/mesh_cint.hpp"
#include "numerics/mesh_lint.hpp"

// Wakes given as tables: node i holds the wake at i * hz behind the source.
// Node 0 is the self-wake and is used in full: a table of a point-charge wake
// should hold W(0+)/2 there (the fundamental theorem of beam loading).
// Table is Mesh1d_LINT (linear between nodes) or Mesh1d_CINT (cubic).
template <class Table> class Wakefield_1d : public CollectiveEffect {
public:
    static constexpr const char *class_name =
        std::is_same_v<Table, Mesh1d_CINT> ? "Wakefield_1d_CINT" : "Wakefield_1d";
    // A step not above 0 or a table value not finite would give a wake of 0,
    // or NaN, everywhere.
    static constexpr HVX::Domain W_transv_domain{"W_transv", "V/pC/m/mm", HVX::Range::finite};
    static constexpr HVX::Domain W_long_domain{"W_long", "V/pC/m", HVX::Range::finite};
    static constexpr HVX::Domain hz_domain{"step hz", "m", HVX::Range::finite_positive};

    Table W_transv; // V/pC/m per mm of source offset
    Table W_long;   // V/pC/m
    double hz;      // m, node step of both tables

private:
    wake::Convolution grid;

public:
    // Refuses (std::invalid_argument) a table value or a step outside its domain.
    Wakefield_1d(const Mesh1d &Wt, const Mesh1d &Wl, double hz_, size_t nbins = 63)
        : W_transv(Wt), W_long(Wl), hz(hz_) {
        HVX::check_entries(W_transv_domain, class_name, Wt.data(), Wt.size());
        HVX::check_entries(W_long_domain, class_name, Wl.data(), Wl.size());
        hz_domain.check(class_name, hz_);
        set_nbins(nbins);
    }
    Wakefield_1d(const Mesh1d &Wt, double hz_, size_t nbins = 63) : W_transv(Wt), hz(hz_) {
        HVX::check_entries(W_transv_domain, class_name, Wt.data(), Wt.size());
        hz_domain.check(class_name, hz_);
        set_nbins(nbins);
    }
    explicit Wakefield_1d(size_t nbins) : hz(1e-3) { set_nbins(nbins); }
    Wakefield_1d() : Wakefield_1d(size_t(63)) {}

    // z: m from the source, negative behind it; 0 ahead of it and beyond the table.
    double w_long(double z) const { return sample(W_long, z); }
    double w_transv(double z) const { return sample(W_transv, z); }

    void set_hz(double h) { // m
        hz_domain.check(class_name, h);
        hz = h;
    }
    double get_hz() const { return hz; }
    size_t get_nbins() const { return grid.nbins; }
    // Rounded to 2^k - 1; a count too large for the workspace is refused with
    // a message and the previous one kept.
    void set_nbins(size_t n);

    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<Wakefield_1d>(*this); }

    using CollectiveEffect::compute_force;
    // A train: every particle feels the centroids of its own bunch and those
    // ahead (no wake within a bunch). S and dS are not used.
    Beam compute_force(std::valarray<MatrixNd> &forces, const Beam &beam, double S, double dS,
                       const ParticleSelector &selector = ParticleSelector()) override;
    Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S, double dS,
                          const ParticleSelector &selector = ParticleSelector()) override;
    Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt,
                           const ParticleSelector &selector = ParticleSelector()) override;

private:
    double sample(const Table &W, double z) const {
        if (z > 0.0)
            return 0.0;
        return W(-z / hz);
    }
    template <class P> void bunch_forces(MatrixNd &F, const wake::View<P> &v);
};

extern template class Wakefield_1d<Mesh1d_LINT>;
extern template class Wakefield_1d<Mesh1d_CINT>;

#endif
