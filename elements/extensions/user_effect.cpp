#include "elements/extensions/user_effect.hpp"

#include <algorithm>

#include "core/hvx.hpp"

namespace {

// The selected particles into `scratch`, the returned rows back over the
// whole bunch (zero for the others). A result of no rows for no selected
// particle passes silently.
template <class Bunch, class Call>
Bunch spread_force(const UserEffect &effect, MatrixNd &force, const Bunch &bunch, const ParticleSelector &selector,
                   Bunch &scratch, Call call) {
    const size_t N = bunch.size();
    if (N == 0)
        force = MatrixNd();
    else if (force.size1() == N && force.size2() == 3)
        for (size_t i = 0; i < N; ++i)
            std::fill_n(force.row(i), 3, 0.0);
    else
        force = MatrixNd(N, 3, 0.0);
    const auto &all = bunch.get_particles();
    auto &picked = scratch.get_particles();
    picked.clear();
    for (const auto &p : all)
        if (selector(p))
            picked.push_back(p);
    scratch.set_coasting(bunch.coasting());
    // counted before the call: what Python made of the scratch bunch is not
    // what the rows are spread over
    const size_t n = picked.size();
    auto [rows, secondaries] = call(scratch);
    if (n == 0 && rows.size1() == 0)
        return secondaries;
    if (rows.size1() != n || rows.size2() != 3) {
        // ended as a line, so that it is shown before the track goes on
        HVX::error() << "in UserEffect() the returned force must be a 3-column matrix with as many rows as "
                        "particles in the bunch ("
                     << effect.name_in_messages() << " returned " << rows.size1() << " rows of "
                     << rows.size2() << " columns for " << n << " particles)\n";
        return secondaries;
    }
    for (size_t i = 0, k = 0; i < N; ++i)
        if (selector(all[i])) {
            for (size_t c = 0; c < 3; ++c)
                force(i, c) = rows(k, c);
            ++k;
        }
    return secondaries;
}

} // namespace

Bunch6d UserEffect::compute_force(MatrixNd &force, const Bunch6d &bunch, double S, double dS,
                                  const ParticleSelector &selector) {
    bunch_buffer.assign(1, Bunch6d(1));
    Bunch6d &scratch = bunch_buffer[0];
    scratch.S = bunch.S;
    return spread_force(*this, force, bunch, selector, scratch,
                        [&](const Bunch6d &b) { return compute_force(b, S, dS); });
}

Bunch6dT UserEffect::compute_force(MatrixNd &force, const Bunch6dT &bunch, double dt,
                                   const ParticleSelector &selector) {
    bunchT_buffer.assign(1, Bunch6dT(1));
    Bunch6dT &scratch = bunchT_buffer[0];
    scratch.t = bunch.t;
    return spread_force(*this, force, bunch, selector, scratch, [&](const Bunch6dT &b) { return compute_force(b, dt); });
}

std::pair<MatrixNd, Bunch6d> UserEffect::compute_force(const Bunch6d &, double, double) {
    HVX::error() << "compute_force(Bunch6d, S_mm, dS_mm ) must be overridden in UserEffect subclass\n";
    return {MatrixNd(), Bunch6d()};
}

std::pair<MatrixNd, Bunch6dT> UserEffect::compute_force(const Bunch6dT &, double) {
    HVX::error() << "compute_force(Bunch6dT, dt_mm ) must be overridden in UserEffect subclass\n";
    return {MatrixNd(), Bunch6dT()};
}
