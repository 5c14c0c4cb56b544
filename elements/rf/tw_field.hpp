#ifndef HALVEX_ELEMENTS_RF_TW_FIELD_HPP
#define HALVEX_ELEMENTS_RF_TW_FIELD_HPP

#include <cmath>
#include <map>

#include "core/parameter_checks.hpp"
#include "elements/rf/rf_fieldmap_1d.hpp"

// The field of a travelling-wave structure built from its Q, R/Q and vg/c
// profiles (each spread evenly from entrance to exit), the wave travelling at
// the speed of light. Steady: the filled structure's on-axis field handed to
// the cubic on-axis map. Transient: the real amplitude A(z, t) integrated
// from an input power pulse, on a (z, t) mesh shared by equal structures.
class TW_Field : public RF_FieldMap_1d_CINT {
public:
    static constexpr const char *class_name = "TW_Field";
    const char *owner_name() const override { return class_name; }
    // The frequency and the phase advance set the length of the wave's cells:
    // 0 leaves none, a negative one makes them of negative length.
    static constexpr HVX::Domain frequency_domain{"RF frequency", "Hz", HVX::Range::finite_positive};
    static constexpr HVX::Domain phase_advance_domain{"phase_advance", "rad per cell", HVX::Range::finite_positive};
    // The steady input power, which the filled map keeps as its P_map (the
    // field scales as sqrt(P_actual / P_map)). A pulse's samples may be 0,
    // or NaN where the power is not known (the field there NaN: a lost particle).
    static constexpr HVX::Domain P0_domain{"P0", "W", HVX::Range::finite_positive};
    static constexpr HVX::Domain P_samples_domain{"P_samples", "W", HVX::Range::finite_nonnegative,
                                                  "finite and not below 0, or NaN where not known"};
    static constexpr HVX::Domain time_offset_domain{"t_offset", "mm/c", HVX::Range::finite};
    // Each value of a steady profile: the wall losses go as 1 / (Q vg) and the
    // field as sqrt(R/Q / vg), so Q and vg must be above 0 and R/Q not below 0.
    // (The transient march takes vg <= 0 as no wave: the static field alone.)
    static constexpr HVX::Domain Q_domain{"Q", "", HVX::Range::finite_positive};
    static constexpr HVX::Domain R_over_Q_domain{"R_over_Q", "Ohm/m", HVX::Range::finite_nonnegative};
    static constexpr HVX::Domain vg_over_c_domain{"vg_over_c", "", HVX::Range::finite_positive};
    // The inputs that decide a transient mesh (the time offset does not).
    struct KEY {
        Mesh1d power;     // W
        double dt;        // c*t, mm
        Mesh1d Q;         // 1
        Mesh1d R_over_Q;  // Ohm/m
        Mesh1d vg_over_c; // 1
        double frequency; // Hz
        double phase_advance; // rad per cell
        double ncells;
        bool operator<(const KEY &o) const;
    };
    // Entries are made on the caller's thread and never changed afterwards;
    // the map's nodes stay put, so field_mesh stays valid for every holder.
    static inline std::map<KEY, Mesh2d_LINT> field_table;

    // Transient, without a mesh: a zero field of length 0.
    TW_Field() = default;
    // Steady: power W, profiles, Hz, rad per cell, cells, ramp length in cells.
    TW_Field(double P, const Mesh1d &Q, const Mesh1d &R_over_Q, const Mesh1d &vg_over_c, double frequency,
             double phase_advance, double ncells, double ramp_cells = 0.0);
    // Transient: the input power at times k dt (W, dt and time_offset in c*t mm).
    TW_Field(const Mesh1d &power, double dt, double time_offset, const Mesh1d &Q, const Mesh1d &R_over_Q,
             const Mesh1d &vg_over_c, double frequency, double phase_advance, double ncells);

    // The on-axis map of the filled structure.
    static RF_FieldMap_1d_CINT init(double P, const Mesh1d &Q, const Mesh1d &R_over_Q, const Mesh1d &vg_over_c,
                                    double frequency, double phase_advance, double ncells, double ramp_cells);

    std::shared_ptr<Element> clone() const override { return std::make_shared<TW_Field>(*this); }
    double get_length() const override { // m
        return steady_state ? RF_FieldMap_1d_CINT::get_length() : structure_length / 1000.0;
    }
    ComplexFieldPair get_field_complex(double x, double y, double z, double t) const override;
    void check_new_frequency(double f) const override { frequency_domain.check(class_name, f); }

    bool is_steady() const { return steady_state; }
    const Mesh2d_LINT *get_field_mesh() const { return field_mesh; }
    // Sub-steps per dt of the transient march: 100, more where the upwind
    // step would be unstable (vg dt / n > dz); a count, possibly beyond size_t.
    static double substeps(double vg_max, double dt, double dz); // 1, c*t mm, mm

private:
    const Mesh2d_LINT *field_mesh = nullptr; // V/m, (z node, time node); not owned
    double structure_length = 0.0;           // mm
    double time_offset = 0.0;                // c*t mm, pulse time at t = t0
    double dz = 0.0;                         // mm, a hundredth of a cell
    double dt = 0.0;                         // c*t mm
    bool steady_state = false;

    void compute_transient(const KEY &key, Mesh2d_LINT &mesh) const;
    ComplexFieldPair transient_field(double x, double y, double z, double t) const;
};

#endif
