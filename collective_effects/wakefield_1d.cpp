/*
 * Computes the forces of tabulated wakes on a single bunch or on a train. A single bunch is
 * convolved with itself on the grid; in a train each bunch is reduced to a centroid, and the
 * particles read the potential those centroids leave on the grid. Both paths overwrite the same
 * grid member, so one object can serve only one computation at a time.
 */
#include "collective_effects/wakefield_1d.hpp"

#include <vector>

template <class Table> void Wakefield_1d<Table>::set_nbins(size_t n) {
    // The first test is needed because rounding caps at 2^62 - 1, which would let a larger request
    // pass as a smaller one.
    if (n >= (size_t(1) << 62) || !grid.resize(wake::rounded_bin_count(n)))
        HVX::error() << "in Wakefield_1d::set_nbins(), " << n << " bins do not fit in memory; keeping "
                     << grid.nbins << "\n";
}

template <class Table>
template <class P>
void Wakefield_1d<Table>::bunch_forces(MatrixNd &F, const wake::View<P> &v) {
    // One transverse table serves both planes. The grid is built without separate planes, so the
    // second function is there for the signature and is not called.
    grid.bunch_forces(
        F, v, [this](double s) { return w_transv(s); }, [this](double s) { return w_transv(s); },
        [this](double s) { return w_long(s); });
}

template <class Table>
Bunch6d Wakefield_1d<Table>::compute_force(MatrixNd &F, const Bunch6d &bunch, double, double,
                                           const ParticleSelector &selector) {
    bunch_forces(F, wake::View<Particle>(bunch.get_particles(), selector));
    return Bunch6d(0);
}

template <class Table>
Bunch6dT Wakefield_1d<Table>::compute_force(MatrixNd &F, const Bunch6dT &bunch, double,
                                            const ParticleSelector &selector) {
    bunch_forces(F, wake::View<ParticleT>(bunch.get_particles(), selector));
    return Bunch6dT(0);
}

template <class Table>
Beam Wakefield_1d<Table>::compute_force(std::valarray<MatrixNd> &forces, const Beam &beam, double S, double dS,
                                        const ParticleSelector &selector) {
    // Resizing a valarray resets its elements, so no matrix of an earlier call survives.
    forces.resize(0);
    forces.resize(beam.size());
    if (beam.size() == 0)
        return Beam();
    // A lone bunch gets the wake within itself, which the train path below leaves out.
    if (beam.size() == 1) {
        Beam result;
        result.get_bunches().push_back(compute_force(forces[0], beam[0], S, dS, selector));
        return result;
    }
    // Each bunch as one macro-particle at its centroid carrying its whole
    // population. A bunch with nothing accepted carries no charge and stays
    // out of the grid: its zero centroid would stretch the grid to t = 0.
    std::vector<Particle> centroids;
    centroids.reserve(beam.size());
    for (size_t b = 0; b < beam.size(); ++b) {
        const wake::View<Particle> v(beam[b].get_particles(), selector);
        size_t accepted = 0;
        for (size_t i = 0; i < v.n && accepted == 0; ++i)
            accepted += v.is_accepted(i);
        if (accepted == 0)
            continue;
        Particle c = beam[b].get_average_particle(selector);
        // With the population in N, charge_pC yields the charge of the whole bunch.
        c.N = beam[b].get_population(selector);
        centroids.push_back(c);
    }
    const wake::View<Particle> train(centroids, selector);
    const wake::Extent e = wake::extent_of(train);
    const double range = e.range();
    // With no centroid accepted the range is -infinity and there is nothing to deposit; the loop
    // below then writes zero rows.
    if (e.accepted > 0) {
        grid.deposit(train, e.u_min, range);
        grid.convolve(
            range, [this](double s) { return w_transv(s); }, [this](double s) { return w_transv(s); },
            [this](double s) { return w_long(s); });
    }
    for (size_t b = 0; b < beam.size(); ++b) {
        if (!wake::shape_force(forces[b], beam[b].size()))
            continue;
        if (e.accepted == 0)
            wake::zero_rows(forces[b]);
        else
            grid.read_back(forces[b], wake::View<Particle>(beam[b].get_particles(), selector), e.u_min, range);
    }
    return Beam();
}

// The header declares these two instances extern, so a further table type needs a line in both
// places.
template class Wakefield_1d<Mesh1d_LINT>;
template class Wakefield_1d<Mesh1d_CINT>;
