#ifndef HALVEX_BEAM_BUNCH6D_HPP
#define HALVEX_BEAM_BUNCH6D_HPP

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "beam/bunch6d_info.hpp"
#include "beam/bunch6d_twiss.hpp"
#include "beam/particle_loops.hpp"
#include "beam/particle.hpp"
#include "beam/particle_selector.hpp"
#include "core/parameter_checks.hpp"
#include "core/table_bounds.hpp"
#include "numerics/matrixnd.hpp"
#include "numerics/static_vector.hpp"

class Bunch6dT_Generator;
struct SteadyKinematics;
struct TileColumns;

namespace HVX {
template <size_t M, size_t K> struct BlockMoments;
class RadiusHistogram;
// The quantities a row's read takes of each particle, and the moments of one
// fixed block of them.
constexpr size_t row_quantities = 15;
using RowMoments = BlockMoments<row_quantities, 3>;
// The row's read of one block for a caller that reads the blocks itself: the
// alive particles first .. last - 1 of the n at `particles` into s, by chunk
// `thread`; radii and histogram as in block_moments. `step` moves the
// particles a few at a time just before they are read.
void row_block(const Particle *particles, size_t n, RowMoments &s, size_t thread, size_t first, size_t last,
               double *radii, RadiusHistogram *histogram, const BlockStep &step);
// The same of a tile in columns, whose first particle is particle `first` of
// the bunch, and of its steady kinematics; `step` moves them, a block at a
// time (filling the steady kinematics of a block, if not yet filled).
void row_block(const TileColumns &c, const SteadyKinematics &steady, RowMoments &s, size_t thread, size_t first,
               size_t last, double *radii, RadiusHistogram *histogram, const BlockStep &step);
// As row_block, what a centroid (x, y, t) reads of it at a fraction of the
// row's cost: the sums of x, y and t (their shifts and deviations) and the
// count, with the row's bits. Where an alive particle's x, y or t is not a
// number the row's own read of the block, whose NaN it must have, takes them:
// with `radii` (n) and the particles moved.
void centroid_block(const Particle *particles, size_t n, RowMoments &s, size_t thread, size_t first, size_t last,
                    double *radii, const BlockStep &step);
void centroid_block(const TileColumns &c, const SteadyKinematics &steady, RowMoments &s, size_t thread,
                    size_t first, size_t last, double *radii, const BlockStep &step);
} // namespace HVX

// Macro-particles in space coordinates, all at one longitudinal position S [m].
// Lost and decayed particles stay in the bunch until remove_lost_particles().
class Bunch6d {
    std::vector<Particle> particles;
    double coasting_length = 0.0;
    std::vector<Particle> lost_particles;
    // Work space of get_info(), kept so that frequent calls allocate nothing.
    mutable std::vector<double> scratch_r2;

public:
    double S = 0.0; // m
    static constexpr HVX::Domain S_domain{"S", "m", HVX::Range::finite};

    explicit Bunch6d(size_t n = 0) { resize(n); }
    Bunch6d(const MatrixNd &M, double S = 0.0);
    // Species data common to all particles; throws the message text for a matrix
    // that has neither 6 nor 7 columns.
    Bunch6d(double mass, double population, double Q, const MatrixNd &M);
    // The same from a row-major table, which keeps its column count when it
    // has no rows (an empty MatrixNd has none): 0 rows give the empty bunch.
    Bunch6d(double mass, double population, double Q, const double *data, size_t rows, size_t columns,
            size_t row_stride);
    // Defined with the bunch generator, the twiss generation and the file reader.
    Bunch6d(const Bunch6dT_Generator &gen, size_t n);
    Bunch6d(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t n,
            double cut = 0.0);
    explicit Bunch6d(const std::string &path);

    size_t size() const { return particles.size(); }
    Particle &get_particle(size_t i) { return particles[i]; }
    const Particle &get_particle(size_t i) const { return particles[i]; }
    std::vector<Particle> &get_particles() { return particles; }
    const std::vector<Particle> &get_particles() const { return particles; }
    void resize(size_t n) { HVX::resize_within_memory(particles, n, "Bunch6d", n, " particles"); }
    void clear() {
        particles.clear();
        coasting_length = 0.0;
        S = 0.0;
    }
    double coasting() const { return coasting_length; }
    // The period of a coasting beam along the axis; 0 for a bunched beam.
    static constexpr HVX::Domain coasting_domain{"coasting length", "mm", HVX::Range::finite_nonnegative};
    void set_coasting(double length) {
        coasting_domain.check("Bunch6d", length);
        coasting_length = length;
    }
    double get_S() const { return S; }
    void set_S(double s);

    Particle get_average_particle(const ParticleSelector &sel = ParticleSelector()) const;
    bool get_reference_particle(Particle &out) const;
    double get_t_mean() const;
    double get_t_min() const;
    double get_t_max() const;
    double get_population(const ParticleSelector &sel = ParticleSelector()) const;
    size_t get_ngood(const ParticleSelector &sel = ParticleSelector()) const;
    size_t get_nlost() const { return size() - get_ngood(); }
    double get_total_charge(const ParticleSelector &sel = ParticleSelector()) const;

    void set_lifetime(double tau);
    void set_polarization(double amm, double P, double x, double y, double z);
    void set_polarization(double amm, double P) { set_polarization(amm, P, 0.0, 1.0, 0.0); }
    void set_polarization(double amm, const MatrixNd &S);
    Bunch6d displaced(double dx, double dy, double dz, double a_z = 0.0, double a_x = 0.0,
                      double a_y = 0.0) const;
    const std::vector<Particle> &remove_lost_particles(std::vector<size_t> *index = nullptr);
    // The same for a caller that knows the positions of the particles not
    // valid (ascending).
    const std::vector<Particle> &remove_lost_particles(const std::vector<size_t> &holes);
    void append(const std::vector<Particle> &v);
    void append(const Bunch6d &b) { append(b.particles); }
    void append(const MatrixNd &M);

    void set_phase_space(const MatrixNd &M);
    // The same from a row-major table whose rows lie `row_stride` doubles apart.
    void set_phase_space(const double *data, size_t rows, size_t columns, size_t row_stride);
    // Negative lengths and steps go backwards; 0 changes nothing.
    static constexpr HVX::Domain length_domain{"length", "m", HVX::Range::finite};
    static constexpr HVX::Domain step_domain{"step", "m", HVX::Range::finite};
    static constexpr HVX::Domain force_step_domain{"step", "mm", HVX::Range::finite};
    void drift(double L);
    void kick(const MatrixNd &F, double ds);
    void apply_force(const MatrixNd &F, double ds);

    MatrixNd get_phase_space(const char *format = "%x %xp %y %yp %t %Pc", const char *selection = "good") const;
    // The same table written into contiguous row-major storage that
    // allocate(rows, columns) provides; not called when the table is empty. A
    // second call, with fewer rows, shrinks the storage to its first rows.
    void get_phase_space(const char *format, const char *selection,
                         const std::function<double *(size_t, size_t)> &allocate) const;

    Bunch6d_info get_info(const ParticleSelector &sel = ParticleSelector()) const;
    // The same, and the count of particles not valid (lost or decayed), which
    // the same read of the particles finds.
    Bunch6d_info get_info_counting_lost(const ParticleSelector &sel, size_t *not_valid) const;
    // The row from the moments of every block of the alive particles (and
    // their radii, histogram), read by the caller; `reference`, when given,
    // is the reference particle as it was at that read, else this bunch's.
    // With `only_clean`, a read that finds particles not valid gives the
    // empty record: its caller takes the row again once they are out.
    Bunch6d_info info_from_blocks(const std::vector<HVX::RowMoments> &blocks, std::vector<double> &r2,
                                  HVX::RadiusHistogram &histogram, const Particle *reference, size_t *not_valid,
                                  size_t threads = HVX::number_of_threads, bool only_clean = false) const;
    // mean_x, mean_y (mm) and mean_t (mm/c) of a row, from its blocks alone:
    // a monitor's reading; NaN where the row read no particle.
    static StaticVector<3> centroid_from_blocks(const std::vector<HVX::RowMoments> &blocks);
    StaticVector<3> get_bunch_temperature() const;

    // Own binary file (a failed save or load changes nothing), and
    // the SDDS1 and DST exports of the alive particles.
    bool save(const char *filename) const;
    bool load(const char *filename);
    bool save_as_sdds_file(const char *filename, const char *description = nullptr) const;
    bool save_as_dst_file(const char *filename, double frequency) const;


private:
    bool force_matrix_fits(const MatrixNd &F, const char *caller) const;
};

#endif
