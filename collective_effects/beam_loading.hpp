#ifndef HALVEX_COLLECTIVE_EFFECTS_BEAM_LOADING_HPP
#define HALVEX_COLLECTIVE_EFFECTS_BEAM_LOADING_HPP

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "collective_effects/table_domains.hpp"
#include "collective_effects/wake_convolution.hpp"
#include "elements/collective_effect.hpp"
#include "numerics/mesh.hpp"
#include "numerics/mesh_cint.hpp"
#include "numerics/mesh_lint.hpp"

class RF_Field;

// Beam loading of a travelling-wave structure described by its Q, r/Q and
// group-velocity profiles. Every gradient solves
//   dG/dt + vg dG/dz = a(z) G - (omega/2) r_Q I,
//   a = vg r_Q'/(2 r_Q) - vg'/2 - omega/(2 Q),
// on a mesh of 5 points per cell whose step dz (mm) is also the time step
// (mm/c). The force is Q (S + T) cos(phi) - Q v: S the steady beam-induced
// gradient, T the unloaded field's deficit below the filled field that the
// RF element already applies, v the bunch's own wake (short range).
class BeamLoading : public CollectiveEffect {
public:
    static constexpr const char *class_name = "BeamLoading";
    // The structure: a frequency, phase advance, Q or r_Q not above 0 gives a
    // negative or infinite cell and filling time, or NaN gradients. Q may be
    // infinite (no wall losses); vg 0 everywhere is a standing-wave structure.
    static constexpr HVX::Domain ncells_domain{"ncells", "", HVX::Range::finite_positive};
    static constexpr HVX::Domain frequency_domain{"frequency", "Hz", HVX::Range::finite_positive};
    static constexpr HVX::Domain phase_advance_domain{"phase_advance", "rad", HVX::Range::finite_positive};
    static constexpr HVX::Domain Q_domain{"Q", "", HVX::Range::positive, "a number above 0 (infinite: no losses)"};
    static constexpr HVX::Domain r_Q_domain{"r_Q", "Ohm/m", HVX::Range::finite_positive};
    static constexpr HVX::Domain vg_domain{"vg", "c", HVX::Range::finite_nonnegative};
    // The beam: charges and factors of either sign; bunch frequencies above 0.
    static constexpr HVX::Domain x_domain{"x", "", HVX::Range::finite};
    static constexpr HVX::Domain y_domain{"y", "", HVX::Range::finite};
    static constexpr HVX::Domain f_b_domain{"f_b", "Hz", HVX::Range::finite_positive};
    static constexpr HVX::Domain q_domain{"q", "e", HVX::Range::finite};
    static constexpr HVX::Domain m_domain{"m", "", HVX::Range::finite};
    static constexpr HVX::Domain a_domain{"a", "C", HVX::Range::finite};
    static constexpr HVX::Domain b_domain{"b", "Hz", HVX::Range::finite_positive};
    static constexpr HVX::Domain c_domain{"c", "", HVX::Range::finite};
    static constexpr HVX::Domain current_domain{"current", "A", HVX::Range::finite};
    // The RF drive and the timing.
    static constexpr HVX::Domain P_domain{"P", "W", HVX::Range::finite_nonnegative};
    static constexpr HVX::Domain dt_P_domain{"dt_P", "mm/c", HVX::Range::finite_positive};
    static constexpr HVX::Domain t_offset_domain{"t_offset", "mm/c", HVX::Range::finite};
    static constexpr HVX::Domain t_early_domain{"t_early", "mm/c", HVX::Range::finite};
    static constexpr HVX::Domain z0_domain{"z0", "m", HVX::Range::finite};

    TMesh2d_LINT<double> G;          // V/m, transient beam-induced gradient [z][t]
    TMesh2d_LINT<double> G_unloaded; // V/m, unloaded gradient [z][t]
    TMesh1d_LINT<double> G_steady;   // V/m
    TMesh1d_LINT<double> G_fieldmap; // V/m, cell mean of |Ez| of the RF field
    TMesh1d_LINT<double> wake_function; // V/m/pC, at k dz behind the charge
    std::vector<double> vg;   // c
    std::vector<double> dvg;  // 1/mm
    std::vector<double> r_Q;  // Ohm/m
    std::vector<double> dr_Q; // Ohm/m/mm
    std::vector<double> Q;    // 1
    size_t steps_per_cell = 5;
    double phase_advance = 0.0; // rad per cell
    double Lcell = 0.0;         // mm
    double tfill = 0.0;         // mm/c
    double tdecay = 0.0;        // mm/c, five decay times of the lowest Q
    double vg_max = 0.0;        // c
    double z0 = 0.0;            // mm, mesh point 0 inside the element
    double Lstructure = 0.0;    // mm
    double twindow = 0.0;       // mm/c, span of the last response
    double omega = 0.0;         // rad per mm/c
    double tinj = std::numeric_limits<double>::quiet_NaN(); // mm/c, latched by the first bunch
    double tinj_offset = 0.0;   // mm/c
    bool transient = true;
    bool unloaded_set = false;
    bool short_range = true;
    size_t nbins = 0;

    // Transient form: the single-bunch wake is computed. A set-up that fails
    // writes its message and throws. Numbers outside their domains, and Q or
    // r_Q profiles shorter than vg, are refused first (std::invalid_argument).
    BeamLoading(size_t ncells, double frequency /* Hz */, double phase_advance /* rad */, const Mesh1d &Q,
                const Mesh1d &r_Q /* Ohm/m */, const Mesh1d &vg /* c */, size_t nbins = 16);
    // Steady form: the gradient of the current x y / C * f_b (A).
    BeamLoading(size_t ncells, double frequency, double phase_advance, const Mesh1d &Q, const Mesh1d &r_Q,
                const Mesh1d &vg, double x, double y, double f_b /* Hz */, size_t nbins = 16);

    // Train of n_b bunches of q m elementary charges at f_b (Hz).
    void solve_pde_transient(double q, double f_b, size_t n_b, double m = 1.0);
    // Current a b c (A).
    void solve_pde_steady(double a, double b, double c = 1.0);
    // P: input power (W) every dt_P (mm/c); t_offset mm/c.
    void set_unloaded_gradient(const std::vector<double> &P, double dt_P, double t_offset, const RF_Field &field);
    void set_early_injection(const double &t_early /* mm/c */, const RF_Field &field);

    void enable_short_range() { short_range = true; }
    void disable_short_range() { short_range = false; }
    void set_z0(double z) { z0 = HVX::checked_mm(z0_domain, class_name, z); } // m
    double get_z0() const { return z0 / 1000.0; } // m
    double get_z1() const { return z0 / 1000.0 + Lstructure / 1000.0; } // m
    double get_Lcell() const { return Lcell / 1000.0; } // m
    double get_dt() const { return Lcell / double(steps_per_cell); } // mm (= mm/c)
    double get_tfill() const { return tfill; } // mm/c
    const std::vector<double> &get_vg() const { return vg; }
    const std::vector<double> &get_Q() const { return Q; }
    const std::vector<double> &get_r_Q() const { return r_Q; }
    const std::vector<double> &get_dr_Q() const { return dr_Q; }
    const TMesh2d<double> &get_G() const { return G; }
    const TMesh2d<double> &get_G_unloaded() const { return G_unloaded; }
    const TMesh1d<double> &get_G_steady() const { return G_steady; }
    const TMesh1d<double> &get_wake_function() const { return wake_function; }

    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<BeamLoading>(*this); }

    using CollectiveEffect::compute_force;
    // z: kick position in the element (mm); ds not used.
    Beam compute_force(std::valarray<MatrixNd> &forces, const Beam &beam, double z, double ds,
                       const ParticleSelector &selector = ParticleSelector()) override;
    BeamT compute_force(std::valarray<MatrixNd> &forces, const BeamT &beam, double dt,
                        const ParticleSelector &selector) override;
    Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double z, double ds,
                          const ParticleSelector &selector = ParticleSelector()) override;
    Bunch6dT compute_force(MatrixNd &force, const Bunch6dT &bunch, double dt,
                           const ParticleSelector &selector = ParticleSelector()) override;

    // The wake-function sums by the literal bicubic evaluation at every
    // (row, step): the reference of the stencil form (slow).
    std::vector<double> wake_function_reference() const;

private:
    wake::Convolution grid;
    // The response of one charge at c, kept only during the set-up.
    struct Response {
        size_t rows = 0, cols = 0;
        std::vector<double> T; // V/m, cos-weighted response, rows x cols
    };

    static void check_structure(size_t ncells, double frequency, double phase_advance, const Mesh1d &Q,
                                const Mesh1d &r_Q, const Mesh1d &vg);
    // A steady gradient divides by vg at every mesh point.
    void check_steady() const;
    void construct(size_t ncells, double frequency, double phase_advance, const Mesh1d &Q, const Mesh1d &r_Q,
                   const Mesh1d &vg, size_t nbins);
    void prepare_mesh(size_t ncells, double frequency, double phase_advance, const Mesh1d_CINT &Q,
                      const Mesh1d_CINT &r_Q, const Mesh1d_CINT &vg, size_t nbins);
    double a_coefficient(size_t i) const; // 1/mm
    std::vector<double> keep_factors() const;
    double dz() const { return Lcell / double(steps_per_cell); }
    size_t nz() const { return vg.size(); }
    Response march_unit_charge() const;
    void compute_wake_function();
    // The first cell's peak (mm) and the cell means of |Ez| (V/m), or throws.
    struct Cells {
        double z0;
        TMesh1d_LINT<double> mean;
    };
    Cells detect_cells(const RF_Field &field) const;
    template <class Replace> void replace_unloaded(double t_offset, Replace &&replace);
    double wake_at(double w) const;           // w in samples, clamped to the last
    double unloaded_deficit(double b, double m) const;

    template <class B> void bunch_force(MatrixNd &F, const B &bunch, double z, const ParticleSelector &sel);
    template <class BM, class B>
    BM train_force(std::valarray<MatrixNd> &forces, const BM &beam, double z, const ParticleSelector &sel);

    double mean_r_Q = 0.0; // Ohm/m
    double Q_min = 0.0;
};

#endif
