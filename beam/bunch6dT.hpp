#ifndef HALVEX_BEAM_BUNCH6DT_HPP
#define HALVEX_BEAM_BUNCH6DT_HPP

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "beam/bunch6dT_info.hpp"
#include "beam/bunch6dT_twiss.hpp"
#include "beam/particleT.hpp"
#include "beam/particle_selector.hpp"
#include "core/parameter_checks.hpp"
#include "core/table_bounds.hpp"
#include "numerics/matrixnd.hpp"
#include "numerics/static_vector.hpp"

class Bunch6d;
struct Frame;
class Bunch6dT_Generator;

// Macro-particles in time coordinates, all at one common time t [mm/c].
// Lost and decayed particles stay in the bunch until remove_lost_particles().
class Bunch6dT {
    std::vector<ParticleT> particles;
    double coasting_length = 0.0;
    std::vector<ParticleT> lost_particles;
    // Work space of get_info(), kept so that frequent calls allocate nothing.
    mutable std::vector<double> scratch_r2;

public:
    double t = 0.0; // mm/c
    static constexpr HVX::Domain t_domain{"t", "mm/c", HVX::Range::finite};

    explicit Bunch6dT(size_t n = 0) { resize(n); }
    // Columns X, Px, Y, Py, Z, Pz, mass, Q, then optionally N, t0 and the id;
    // throws the message text for fewer than 8 columns.
    explicit Bunch6dT(const MatrixNd &M);
    // Species data common to all particles; throws the message text for a
    // matrix that has neither 6 nor 7 columns.
    Bunch6dT(double mass, double population, double Q, const MatrixNd &M);
    // The same from a row-major table, which keeps its column count when it
    // has no rows (an empty MatrixNd has none): 0 rows give the empty bunch.
    Bunch6dT(double mass, double population, double Q, const double *data, size_t rows, size_t columns,
             size_t row_stride);
    // Every particle of b placed on the plane Z = S [m] (NaN: b's own S); t is
    // the earliest arrival time of b's alive particles, or the latest.
    static constexpr HVX::Domain plane_domain{"S", "m", HVX::Range::finite, "finite, or NaN: the bunch's own S"};
    explicit Bunch6dT(const Bunch6d &b, double S = std::numeric_limits<double>::quiet_NaN(),
                      bool t_from_latest = false);
    // Every particle of b placed on the plane z = 0 of the frame F.
    Bunch6dT(const Bunch6d &b, const Frame &F, bool t_from_latest = false);
    // Defined with the bunch generator and the twiss generation.
    Bunch6dT(const Bunch6dT_Generator &gen, size_t n);
    Bunch6dT(double mass, double population, double Q, double P_ref, Bunch6dT_twiss twiss, size_t n,
             double cut = 0.0);
    // Loads the file; an unreadable file leaves the bunch empty.
    explicit Bunch6dT(const std::string &path);

    size_t size() const { return particles.size(); }
    ParticleT &get_particle(size_t i) { return particles[i]; }
    const ParticleT &get_particle(size_t i) const { return particles[i]; }
    std::vector<ParticleT> &get_particles() { return particles; }
    const std::vector<ParticleT> &get_particles() const { return particles; }
    void resize(size_t n) { HVX::resize_within_memory(particles, n, "Bunch6dT", n, " particles"); }
    void clear() {
        particles.clear();
        coasting_length = 0.0;
        t = 0.0;
    }
    double coasting() const { return coasting_length; }
    static constexpr HVX::Domain coasting_domain{"coasting length", "mm", HVX::Range::finite_nonnegative};
    void set_coasting(double length) {
        coasting_domain.check("Bunch6dT", length);
        coasting_length = length;
    }
    double get_t() const { return t; }

    ParticleT get_average_particle(const ParticleSelector &sel = ParticleSelector()) const;
    bool get_reference_particle(ParticleT &out, const ParticleSelector &sel = ParticleSelector()) const;
    // x [mm]: subtracted from the weighted Z sum
    static constexpr HVX::Domain S_offset_domain{"x", "mm", HVX::Range::finite};
    double get_S_mean(double x = 0.0) const;
    double get_S_min() const;
    double get_S_max() const;
    double get_population(const ParticleSelector &sel = ParticleSelector()) const;
    size_t get_ngood(const ParticleSelector &sel = ParticleSelector()) const;
    size_t get_nlost() const { return size() - get_ngood(); }
    double get_total_charge(const ParticleSelector &sel = ParticleSelector()) const;

    void set_lifetime(double tau);
    void set_polarization(double amm, double P, double x, double y, double z);
    void set_polarization(double amm, double P) { set_polarization(amm, P, 0.0, 1.0, 0.0); }
    void set_polarization(double amm, const MatrixNd &S);
    Bunch6dT displaced(double dx, double dy, double dz, double a_z = 0.0, double a_x = 0.0,
                       double a_y = 0.0) const;
    const std::vector<ParticleT> &remove_lost_particles(std::vector<size_t> *index = nullptr);
    void append(const std::vector<ParticleT> &v);
    void append(const Bunch6dT &b) { append(b.particles); }
    void append(const MatrixNd &M);

    // Throws the message text for a matrix of neither 6 nor 7 columns.
    void set_phase_space(const MatrixNd &M);
    // The same from rows of `columns` values, row i at data + i * row_stride.
    void set_phase_space(const double *data, size_t rows, size_t columns, size_t row_stride);
    // Negative steps go back in time; 0 changes nothing.
    static constexpr HVX::Domain step_domain{"time step", "mm/c", HVX::Range::finite};
    void drift(double dt);
    void kick(const MatrixNd &F, double dt, const ParticleSelector &sel = ParticleSelector());
    void apply_force(const MatrixNd &F, double dt, const ParticleSelector &sel = ParticleSelector());
    // The same with the forces as rows of `columns` values, row i at F + i * row_stride.
    void kick(const double *F, size_t rows, size_t columns, size_t row_stride, double dt,
              const ParticleSelector &sel = ParticleSelector());
    void apply_force(const double *F, size_t rows, size_t columns, size_t row_stride, double dt,
                     const ParticleSelector &sel = ParticleSelector());

    MatrixNd get_phase_space(const char *format = "%X %Px %Y %Py %Z %Pz", const char *selection = "good") const;
    // The same table written row by row into allocate(rows, columns), which is
    // not called when the table is empty. A second call, with fewer rows,
    // shrinks the storage to its first rows.
    void get_phase_space(const char *format, const char *selection,
                         const std::function<double *(size_t, size_t)> &allocate) const;

    Bunch6dT_info get_info(const ParticleSelector &sel = ParticleSelector()) const;
    StaticVector<3> get_bunch_temperature() const;

    // Own binary file (a failed save or load changes nothing), and
    // the SDDS1 and DST exports.
    bool save(const char *filename) const;
    bool load(const char *filename);
    bool save_as_sdds_file(const char *filename, const char *description = nullptr) const;
    bool save_as_dst_file(const char *filename, double frequency) const;

private:
    bool force_table_fits(const double *F, size_t rows, size_t columns, const char *caller) const;
};

#endif
