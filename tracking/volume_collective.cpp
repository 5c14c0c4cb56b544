/*
 * Sums the forces that collective effects put on the tracked bunches and collects the particles
 * they create. For an element with effects, `select` copies the bunches into its axes and marks
 * who is inside, `run_effects` calls the effects on these copies, and `add_forces` and
 * `add_secondaries` carry the results back into volume axes. The volume's own effects go through
 * the same steps last, with no change of axes. The passes share the buffers in `scratch`, so one
 * pass must add its results before the next one selects.
 */
#include <atomic>
#include <vector>

#include "core/parallel.hpp"
#include "tracking/volume.hpp"
#include "tracking/volume_tracking.hpp"

namespace {

// Accepts the element-frame copies marked inside the current element: their
// t0 carries 1 (inside) or 0 instead of a creation time.
class ParticleSelector_is_inside_element : public ParticleSelector {
public:
    using ParticleSelector::operator();
    bool operator()(const ParticleT &p) const override { return p.t0 == 1.0; }
};

// Zeroes m as an n x 3 matrix, reusing its storage when the shape fits.
void zero_rows(MatrixNd &m, size_t n) {
    // An empty bunch gets an empty matrix, which `add_forces` recognises and skips.
    if (n == 0) {
        m = MatrixNd();
        return;
    }
    if (m.size1() == n && m.size2() == 3) {
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < 3; ++j)
                m(i, j) = 0.0;
        return;
    }
    m = MatrixNd(n, 3, 0.0);
}

// Calls the effects in order on the element-frame beam; the forces add up in
// `sum`, the secondaries of every effect are gathered in `created`. The
// effects are taken by value: Python code inside one may add or clear the
// element's.
void run_effects(const std::vector<std::shared_ptr<CollectiveEffect>> effects, std::valarray<MatrixNd> &sum,
                 std::valarray<MatrixNd> &more, const BeamT &beam, double dt, std::vector<Bunch6dT> &created) {
    const ParticleSelector_is_inside_element inside;
    const size_t n = beam.size();
    // `created` serves one pass after another: particles left from the previous element would be
    // added again, through the wrong frame.
    for (Bunch6dT &c : created)
        c.get_particles().clear();
    for (size_t k = 0; k < effects.size(); ++k) {
        // The first effect writes straight into `sum`; later ones write into `more`, which is then
        // added, so that they don't overwrite the first. Neither is cleared here, so an effect has
        // to set its output, not add to it.
        std::valarray<MatrixNd> &out = k == 0 ? sum : more;
        const BeamT secondaries = effects[k]->compute_force(out, beam, dt, inside);
        for (size_t l = 0; l < n && l < secondaries.size(); ++l)
            created[l].append(secondaries[l]);
        if (k == 0)
            continue;
        for (size_t l = 0; l < n && l < sum.size() && l < more.size(); ++l) {
            MatrixNd &a = sum[l];
            const MatrixNd &b = more[l];
            if (a.empty() || b.empty())
                continue;
            for (size_t i = 0; i < std::min(a.size1(), b.size1()); ++i)
                for (size_t j = 0; j < std::min<size_t>(3, std::min(a.size2(), b.size2())); ++j)
                    a(i, j) += b(i, j);
        }
    }
}

} // namespace

// Row i of `forces[l]` belongs to particle i of bunch l. A flag tells that some particle of the
// bunch was inside for at least one pass, even if its force came out 0.
std::pair<std::vector<bool>, BeamT>
Volume::accumulate_forces_from_collective_effects(std::valarray<MatrixNd> &forces, const BeamT &beam, double dt,
                                                  const ParticleSelector &selector) const {
    const size_t n = beam.size();
    // The loops below call selectors and aperture tests; where those may run Python code, one
    // thread does all the work.
    const size_t threads = may_call_python() ? 1 : HVX::number_of_threads;
    auto &work = scratch;
    // Resizing a valarray resets its elements even at an unchanged size, so the test keeps the
    // matrices whose storage `zero_rows` reuses.
    if (forces.size() != n)
        forces.resize(n);
    work.element_forces.resize(n);
    work.effect_forces.resize(n);
    work.element_frame.get_bunches().resize(n);
    work.secondaries.get_bunches().resize(n);
    std::vector<bool> flags(n, false);
    for (size_t l = 0; l < n; ++l) {
        zero_rows(forces[l], beam[l].size());
        Bunch6dT &s = work.secondaries[l];
        // The scratch still holds the last call's secondaries, which would otherwise be returned
        // again.
        s.get_particles().clear();
        s.t = 0.0;
        s.set_coasting(0.0);
    }
    std::vector<Bunch6dT> created(n);
    // One tally per thread, so that the count needs no lock; the loop in `select` must run on no
    // more threads than this.
    std::vector<size_t> counts(threads);

    // Copies the tracked bunches into element coordinates (o mm, R element
    // axes to volume axes), marking the particles that are inside; true per
    // bunch that has any.
    const auto select = [&](size_t l, auto &&is_inside, auto &&to_local) {
        const Bunch6dT &bunch = beam[l];
        Bunch6dT &copy = work.element_frame[l];
        // Particles outside keep a slot too, so that row i of an effect's force matches particle i
        // of the bunch. Their slots get only a t0 of 0 and may hold old values otherwise.
        copy.resize(bunch.size());
        copy.t = bunch.t;
        copy.set_coasting(bunch.coasting());
        std::fill(counts.begin(), counts.end(), 0);
        HVX::parallel_for(
            bunch.size(),
            [&](size_t k, size_t first, size_t last) {
                for (size_t i = first; i < last; ++i) {
                    const ParticleT &p = bunch.get_particle(i);
                    ParticleT &c = copy.get_particle(i);
                    if (selector(p) && is_inside(p)) {
                        to_local(p, c);
                        // Set after `to_local`, which for the volume's own effects copies the
                        // whole particle and would put the creation time back.
                        c.t0 = 1.0;
                        ++counts[k];
                    } else
                        c.t0 = 0.0;
                }
            },
            threads);
        size_t total = 0;
        for (size_t c : counts)
            total += c;
        // Raised but never lowered: a later element with nobody inside must not undo an earlier
        // one. It is set outside the parallel loop because neighbouring flags of a vector<bool>
        // share storage.
        if (total > 0)
            flags[l] = true;
    };
    // Adds the marked rows of the element forces, turned into volume axes.
    const auto add_forces = [&](size_t l, auto &&to_volume) {
        const Bunch6dT &copy = work.element_frame[l];
        const MatrixNd &F = work.element_forces[l];
        MatrixNd &out = forces[l];
        if (F.empty() || out.empty())
            return;
        HVX::parallel_for(
            std::min(copy.size(), F.size1()),
            [&](size_t, size_t first, size_t last) {
                for (size_t i = first; i < last; ++i) {
                    // Drops any force an effect wrote for a particle that was not marked inside.
                    if (copy.get_particle(i).t0 != 1.0)
                        continue;
                    const StaticVector<3> f = to_volume(StaticVector<3>(F(i, 0), F(i, 1), F(i, 2)));
                    for (size_t j = 0; j < 3; ++j)
                        out(i, j) += f[j];
                }
            },
            threads);
    };
    // Appends the created particles of every bunch, carried into volume coordinates.
    const auto add_secondaries = [&](auto &&to_volume) {
        for (size_t l = 0; l < n; ++l) {
            const std::vector<ParticleT> &from = created[l].get_particles();
            if (from.empty())
                continue;
            std::vector<ParticleT> &to = work.secondaries[l].get_particles();
            // Earlier passes may have left secondaries here. With 3 present and 2 new, the vector
            // grows to 5 before the threads start, and they fill slots 3 and 4.
            const size_t old = to.size();
            to.resize(old + from.size());
            HVX::parallel_for(
                from.size(),
                [&](size_t, size_t first, size_t last) {
                    for (size_t i = first; i < last; ++i)
                        to_volume(from[i], to[old + i]);
                },
                threads);
        }
    };

    for (const Element_3d &r : elements) {
        const Element &e = *r.element;
        if (e.collective_effects.empty())
            continue;
        const Rotation &R = r.frame.rotation;
        const ParticleSelector &own = e.particle_selector_for_collective_effects();
        for (size_t l = 0; l < n; ++l)
            select(
                l,
                [&](const ParticleT &p) {
                    if (!own(p))
                        return false;
                    if (r.boundless)
                        return true;
                    const StaticVector<3> x = StaticVector<3>(p.X, p.Y, p.Z) / r.frame;
                    // Both end faces count as inside: with a length of 100 mm, z = 0 and z = 100
                    // both pass, so a particle exactly on the face shared by two adjoining
                    // elements feels the effects of both.
                    return x[2] >= 0.0 && x[2] <= r.length && e.is_point_inside_aperture(x[0], x[1]);
                },
                [&](const ParticleT &p, ParticleT &c) {
                    const StaticVector<3> x = StaticVector<3>(p.X, p.Y, p.Z) / r.frame;
                    // Momentum and spin are directions, so they are only turned; the position
                    // above is shifted as well.
                    const StaticVector<3> P = StaticVector<3>(p.Px, p.Py, p.Pz) / R;
                    c.mass = p.mass, c.Q = p.Q, c.N = p.N;
                    c.X = x[0], c.Y = x[1], c.Z = x[2];
                    c.Px = P[0], c.Py = P[1], c.Pz = P[2];
                    c.id = p.id, c.pdg_id = p.pdg_id;
                    c.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
                    if (!std::isnan(p.anomalous_magnetic_moment)) {
                        const StaticVector<3> S = StaticVector<3>(p.Sx, p.Sy, p.Sz) / R;
                        c.Sx = S[0], c.Sy = S[1], c.Sz = S[2];
                    }
                });
        run_effects(e.collective_effects, work.element_forces, work.effect_forces, work.element_frame, dt, created);
        for (size_t l = 0; l < n; ++l)
            add_forces(l, [&](const StaticVector<3> &f) { return R * f; });
        add_secondaries([&](const ParticleT &from, ParticleT &to) {
            // Copies the remaining fields first; position, momentum and spin are then replaced by
            // their volume values.
            to = from;
            const StaticVector<3> x = r.frame * StaticVector<3>(from.X, from.Y, from.Z);
            const StaticVector<3> P = R * StaticVector<3>(from.Px, from.Py, from.Pz);
            const StaticVector<3> S = R * StaticVector<3>(from.Sx, from.Sy, from.Sz);
            to.X = x[0], to.Y = x[1], to.Z = x[2];
            to.Px = P[0], to.Py = P[1], to.Pz = P[2];
            to.Sx = S[0], to.Sy = S[1], to.Sz = S[2];
        });
    }

    // Only the aperture in X and Y decides here; Z is not tested.
    if (!collective_effects.empty()) {
        for (size_t l = 0; l < n; ++l)
            select(
                l, [&](const ParticleT &p) { return is_point_inside_aperture(p.X, p.Y); },
                [](const ParticleT &p, ParticleT &c) { c = p; });
        run_effects(collective_effects, work.element_forces, work.effect_forces, work.element_frame, dt, created);
        for (size_t l = 0; l < n; ++l)
            add_forces(l, [](const StaticVector<3> &f) { return f; });
        add_secondaries([](const ParticleT &from, ParticleT &to) { to = from; });
    }
    // The secondaries are copied, not moved, so the scratch keeps its storage for the next call.
    return {flags, work.secondaries};
}
