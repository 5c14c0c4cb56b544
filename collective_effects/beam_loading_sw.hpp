#ifndef HALVEX_COLLECTIVE_EFFECTS_BEAM_LOADING_SW_HPP
#define HALVEX_COLLECTIVE_EFFECTS_BEAM_LOADING_SW_HPP

#include <memory>
#include <vector>

#include "core/parameter_checks.hpp"
#include "elements/collective_effect.hpp"
#include "numerics/mesh.hpp"
#include "numerics/mesh_cint.hpp"
#include "numerics/mesh_lint.hpp"

class RF_Field;

// Transient beam loading of a standing-wave structure of half-wavelength
// cells: each cell's amplitude relaxes toward its unloaded value with the
// fill time and is drained by the current crossing it; the kick rescales the
// owning RF element's field to the cell's present amplitude. Time forms only.
class BeamLoadingSW : public CollectiveEffect {
public:
    static constexpr const char *class_name = "BeamLoadingSW";
    // A Q_L not above 0 gives a fill time of 0 or below (NaN amplitudes); a
    // mass not above 0 or a charge of 0 no transit-time walk; fewer than one
    // cell none at all. An R_Q of 0 is a cavity the beam does not load.
    static constexpr HVX::Domain Q_L_domain{"Q_L", "", HVX::Range::finite_positive};
    static constexpr HVX::Domain R_Q_domain{"R_Q", "Ohm/m", HVX::Range::finite_nonnegative};
    static constexpr HVX::Domain ncells_domain{"ncells", "", HVX::Range::finite_positive};
    static constexpr HVX::Domain mass_domain{"mass", "MeV/c^2", HVX::Range::finite_positive};
    static constexpr HVX::Domain charge_domain{"charge", "e", HVX::Range::finite_nonzero};
    static constexpr HVX::Domain tinj_over_tfill_domain{"tinj_over_tfill", "", HVX::Range::finite_positive};

    TMesh3d_CINT<double> TT1, TT2; // transit-time factor [beta0][arrival][loading], first / full cell
    size_t n_beta = 21, n_time = 21, n_load = 21;
    TMesh1d_LINT<double> E_loaded;   // MV/m per cell
    TMesh1d_LINT<double> E_unloaded; // MV/m per cell
    MatrixNd cell_entry;             // per source: entry time (mm/c), beta_z
    double t_width = 5.0;            // mm/c
    double t_elapsed = 0.0;          // mm/c since the owner's t0
    std::vector<double> I_cell, I_t_cell, I_beta_cell; // A, A mm/c, A
    size_t n_cells = 1;
    double first_cell_fraction = 1.0;
    double Lcell = 0.0;      // mm
    double omega = 0.0;      // rad per mm/c
    double inv_lambda = 0.0; // 1/mm
    double Q_L = 0.0;
    double R_Q = 0.0;  // Ohm/m
    double phi0 = 0.0; // rad
    double tinj = 0.0; // mm/c
    double tfill = 0.0; // mm/c

    // ncells may be fractional (the fraction is the first cell); mass MeV/c^2,
    // charge e. Numbers outside their domains are refused (std::invalid_argument)
    // before any walk.
    BeamLoadingSW(const RF_Field &field, double Q_L, double R_Q /* Ohm/m */, double ncells, double mass,
                  double charge, double tinj_over_tfill);

    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<BeamLoadingSW>(*this); }

    using CollectiveEffect::compute_force;
    Beam compute_force(std::valarray<MatrixNd> &forces, const Beam &beam, double S, double dS,
                       const ParticleSelector &selector = ParticleSelector()) override;
    BeamT compute_force(std::valarray<MatrixNd> &forces, const BeamT &beam, double dt,
                        const ParticleSelector &selector) override;
    Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double S, double dS,
                          const ParticleSelector &selector = ParticleSelector()) override;
    Bunch6dT compute_force(MatrixNd &force, const Bunch6dT &bunch, double dt,
                           const ParticleSelector &selector = ParticleSelector()) override;

    const TMesh3d<double> &get_TT1() const { return TT1; }
    const TMesh3d<double> &get_TT2() const { return TT2; }
    double get_tinj() const { return tinj; }   // mm/c
    double get_tfill() const { return tfill; } // mm/c
    double get_Lcell() const { return Lcell / 1000.0; } // m

    struct Velocity {
        double x, y, z; // c
    };

private:
    double kick(const RF_Field &field, const ParticleT &p, const Velocity &v, double t, size_t c, double e) const;
    void add_currents(const std::vector<double> &current, const std::vector<size_t> &cell);
    size_t cell_of(double z) const;
    const RF_Field &owner_field() const;
    void begin(size_t sources, double t, double t0, double e);
    void record_entry(size_t s, size_t c, double z, double beta_z, double dt);
    void update_cells(double dt);
};

#endif
