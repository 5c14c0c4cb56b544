/*
 * Holds RF field maps: complex E and B phasors on a regular mesh, Cartesian or cylindrical,
 * interpolated at a point and turned by a time factor. The constructors check the parameters,
 * interleave the component meshes and then call set_geometry, which derives amplitude, peaks,
 * length and bounding box from them. A query folds the point into the bounding box by mirror
 * planes, interpolates, undoes the reflections on the components and adds the static magnetic
 * field. NaN marks a point outside the map transversely, while beyond its ends in z no field is
 * added. set_cylindrical and set_smooth rewrite the stored nodes in place.
 */
#include "elements/rf/rf_fieldmap.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/parallel.hpp"
#include "elements/field_sampling.hpp"

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

bool same_shape(const ComplexMesh3d &a, const ComplexMesh3d &b) {
    return a.size1() == b.size1() && a.size2() == b.size2() && a.size3() == b.size3();
}

// Turns the (c1, c2) components of every node by theta_j = sign * (ya + j hy) / 1000.
template <class Mesh> void rotate_nodes(Mesh &M, size_t nx, size_t ny, size_t nz, double ya, double hy, double sign) {
    // ya and hy are held times 1000, so the division gives theta in radians. With sign +1
    // Cartesian components become radial and azimuthal ones: at theta = 90 degrees (0, 1) turns
    // into (1, 0). Sign -1 undoes it.
    for (size_t j = 0; j < ny; j++) {
        const double th = sign * (ya + double(j) * hy) / 1000.0, c = std::cos(th), s = std::sin(th);
        for (size_t i = 0; i < nx; i++)
            for (size_t k = 0; k < nz; k++) {
                auto &v = M.elem(i, j, k);
                // Both old components are copied first, since the second line still needs v[0]
                // from before the turn.
                const Complex a = v[0], b = v[1];
                v[0] = a * c + b * s;
                v[1] = b * c - a * s;
            }
    }
}

} // namespace

template <class Mesh> RF_FieldMap<Mesh>::RF_FieldMap() {
    this->set_nsteps(0);
    set_length(0.0);
    init_bounding_box();
}

template <class Mesh> void RF_FieldMap<Mesh>::fill(Mesh &M, const ComplexMesh3d &c1, const ComplexMesh3d &c2,
                                                  const ComplexMesh3d &c3) {
    // A component of another shape would be read beyond its nodes.
    if (!same_shape(c1, c2) || !same_shape(c1, c3))
        throw std::invalid_argument("the field component meshes must have one shape");
    const size_t n1 = c1.size1(), n2 = c1.size2(), n3 = c1.size3();
    // The data pointer is taken after the resize, which may move the storage. The flat copy relies
    // on both mesh types keeping their nodes in the same order.
    M.resize(n1, n2, n3);
    auto *out = M.data();
    const Complex *a = c1.data(), *b = c2.data(), *c = c3.data();
    for (size_t n = 0; n < n1 * n2 * n3; n++)
        out[n] = typename Mesh::value_type(a[n], b[n], c[n]);
}

template <class Mesh>
void RF_FieldMap<Mesh>::set_geometry(double xa_, double ya_, double hx_, double hy_, double hz_, double length,
                                     double frequency, double dir, double Pm, double Pa) {
    // The order below matters. nx, ny, nz and the meshes must already be set; z0 and hz come
    // before set_length, the powers before update_amplitude, and cylindrical before
    // init_bounding_box, which reads the flag.
    this->set_frequency(frequency); // checked by check_geometry before any mesh was filled
    xa = 1000.0 * xa_, ya = 1000.0 * ya_;
    hx = 1000.0 * hx_, hy = 1000.0 * hy_, hz = 1000.0 * hz_;
    cylindrical = false;
    z0 = 0.0;
    set_direction(dir);
    P_map = Pm, P_actual = Pa;
    update_amplitude();
    find_peaks();
    // One step per mesh interval: 101 planes give 100 steps.
    this->set_nsteps(nz - 1);
    set_length(length);
    init_bounding_box();
}

template <class Mesh>
RF_FieldMap<Mesh>::RF_FieldMap(const ComplexMesh3d &Ex, const ComplexMesh3d &Ey, const ComplexMesh3d &Ez,
                               const ComplexMesh3d &Bx, const ComplexMesh3d &By, const ComplexMesh3d &Bz, double xa_,
                               double ya_, double hx_, double hy_, double hz_, double length, double frequency,
                               double dir, double Pm, double Pa) {
    // Checked before the meshes are copied, so a refused parameter costs no filling.
    check_geometry(xa_, ya_, hx_, hy_, hz_, length, frequency, dir, Pm, Pa);
    // fill compares the shapes only within one field. This ties B to E, because both are read with
    // the same indices and share one nx, ny, nz.
    if (!same_shape(Ex, Bx))
        throw std::invalid_argument("the field component meshes must have one shape");
    fill(E, Ex, Ey, Ez);
    fill(B, Bx, By, Bz);
    E_absent = B_absent = false;
    nx = Ex.size1(), ny = Ex.size2(), nz = Ex.size3();
    set_geometry(xa_, ya_, hx_, hy_, hz_, length, frequency, dir, Pm, Pa);
}

template <class Mesh>
RF_FieldMap<Mesh>::RF_FieldMap(double, double, double, const ComplexMesh3d &Bx, const ComplexMesh3d &By,
                               const ComplexMesh3d &Bz, double xa_, double ya_, double hx_, double hy_, double hz_,
                               double length, double frequency, double dir, double Pm, double Pa) {
    // The three unnamed numbers stand where the E meshes would and are not read. E_absent is left
    // alone, so field_at skips the E mesh.
    check_geometry(xa_, ya_, hx_, hy_, hz_, length, frequency, dir, Pm, Pa);
    fill(B, Bx, By, Bz);
    B_absent = false;
    nx = Bx.size1(), ny = Bx.size2(), nz = Bx.size3();
    set_geometry(xa_, ya_, hx_, hy_, hz_, length, frequency, dir, Pm, Pa);
}

template <class Mesh>
RF_FieldMap<Mesh>::RF_FieldMap(const ComplexMesh3d &Ex, const ComplexMesh3d &Ey, const ComplexMesh3d &Ez, double,
                               double, double, double xa_, double ya_, double hx_, double hy_, double hz_,
                               double length, double frequency, double dir, double Pm, double Pa) {
    check_geometry(xa_, ya_, hx_, hy_, hz_, length, frequency, dir, Pm, Pa);
    fill(E, Ex, Ey, Ez);
    E_absent = false;
    nx = Ex.size1(), ny = Ex.size2(), nz = Ex.size3();
    set_geometry(xa_, ya_, hx_, hy_, hz_, length, frequency, dir, Pm, Pa);
}

template <class Mesh>
void RF_FieldMap<Mesh>::check_geometry(double xa_, double ya_, double hx_, double hy_, double hz_, double length,
                                       double frequency, double, double Pm, double Pa) {
    fieldmap::check_mm(xa_domain, python_name, xa_), fieldmap::check_mm(ya_domain, python_name, ya_);
    fieldmap::check_mm(fieldmap::hx_domain, python_name, hx_), fieldmap::check_mm(hy_domain, python_name, hy_);
    fieldmap::check_mm(fieldmap::hz_domain, python_name, hz_), fieldmap::check_length(python_name, length);
    RF_Field::map_frequency_domain.check(python_name, frequency);
    // update_amplitude divides by P_map and takes the root of the ratio, hence above 0 for one and
    // not below 0 for the other.
    RF_Field::P_map_domain.check(python_name, Pm), RF_Field::P_actual_domain.check(python_name, Pa);
}

// The field goes as the root of the power: P_map = 1 W and P_actual = 4 W double it. phi is folded
// into this cached factor and time_factor does not read it again, so a change of phase or power
// takes effect only once this has run.
template <class Mesh> void RF_FieldMap<Mesh>::update_amplitude() {
    const double a = std::sqrt(P_actual / P_map);
    amplitude = Complex(a * std::cos(this->phi), a * std::sin(this->phi));
}

// These are peaks of the stored nodes, without the amplitude factor. They must be found again when
// node magnitudes change; the turn in set_cylindrical keeps each node's magnitude and needs no new
// search.
template <class Mesh> void RF_FieldMap<Mesh>::find_peaks() {
    const size_t n = nx * ny * nz;
    E_peak = E_absent ? 0.0 : RF_Field::largest_phasor(E.data(), n);
    B_peak = B_absent ? 0.0 : RF_Field::largest_phasor(B.data(), n);
}

template <class Mesh> void RF_FieldMap<Mesh>::set_length(double L) {
    fieldmap::check_length(python_name, L);
    // A negative L takes the whole mesh: 101 planes of 2 mm end at 200 mm. Otherwise L is in
    // metres and counts from z0, so z0 = 20 mm and L = 0.1 give z1 = 120 mm.
    z1 = L >= 0.0 ? z0 + 1000.0 * L : double(nz - 1) * hz;
}

template <class Mesh> void RF_FieldMap<Mesh>::init_bounding_box() {
    if (!cylindrical) {
        x0 = xa, y0 = ya;
        Lx = double(nx - 1) * hx, Ly = double(ny - 1) * hy;
        // In unsigned arithmetic nx - 1 would wrap to a huge count at 0; -hx is the value that (0
        // - 1) hx stands for.
        if (nx == 0)
            Lx = -hx;
        if (ny == 0)
            Ly = -hy;
        return;
    }
    const double inf = std::numeric_limits<double>::infinity();
    // The squares are compared, so a ring of negative xa counts by its distance from the axis.
    // Without rings the limit stays at -inf and every cylindrical query is lost.
    r2_max = -inf;
    for (size_t i = 0; i < nx; i++) {
        const double r = xa + double(i) * hx;
        r2_max = std::max(r2_max, r * r);
    }
    // The box is taken from the nodes' Cartesian positions. Rings from 0 to 10 mm over a quarter
    // turn give a box of 10 by 10 mm from the axis, which the mirror planes of field_at extend to
    // the full circle.
    double xmin = inf, ymin = inf, xmax = -inf, ymax = -inf;
    for (size_t j = 0; j < ny; j++) {
        const double th = (ya + double(j) * hy) / 1000.0, c = std::cos(th), s = std::sin(th);
        for (size_t i = 0; i < nx; i++) {
            const double r = xa + double(i) * hx, X = r * c, Y = r * s;
            xmin = std::min(xmin, X), xmax = std::max(xmax, X);
            ymin = std::min(ymin, Y), ymax = std::max(ymax, Y);
        }
    }
    x0 = xmin, y0 = ymin, Lx = xmax - xmin, Ly = ymax - ymin;
}

template <class Mesh> void RF_FieldMap<Mesh>::set_cylindrical(bool flag) {
    // Without this return a repeated call would turn the nodes a second time.
    if (flag == cylindrical)
        return;
    cylindrical = flag;
    // The same xa, hx, ya and hy now mean radius and angle, or x and y again, so the box has to be
    // rebuilt.
    init_bounding_box();
    const double sign = flag ? 1.0 : -1.0;
    if (!E_absent)
        rotate_nodes(E, nx, ny, nz, ya, hy, sign);
    if (!B_absent)
        rotate_nodes(B, nx, ny, nz, ya, hy, sign);
}

namespace {

// Reflects u - lo into [0, L] by mirror planes at lo and lo + L; true after
// an odd number of reflections. A box of no width (one node) is not folded.
inline double fold(double u, double L, bool &flipped) {
    // The first mirror is at 0: with L = 10, u = -3 becomes 3, flipped.
    flipped = u < 0.0;
    u = std::fabs(u);
    if (L == 0.0) {
        flipped = false;
        return 0.0;
    }
    // The mirrored pattern repeats every 2 L, and a whole period is an even number of reflections,
    // so the flag stays. With L = 10, 25 becomes 5 unflipped, 13 becomes 7 flipped, and -13
    // becomes 7 with the two flips cancelling.
    if (u >= 2.0 * L)
        u = std::fmod(u, 2.0 * L);
    if (u > L)
        u = 2.0 * L - u, flipped = !flipped;
    return u;
}

} // namespace

template <class Mesh> inline Complex RF_FieldMap<Mesh>::time_factor(double t) const {
    // amplitude already carries phi and the power ratio, so only the time term is left here, and
    // direction acts on that term alone.
    const double th_t = direction * this->omega * (t - this->get_t0());
    return amplitude * Complex(std::cos(th_t), std::sin(th_t));
}

template <class Mesh>
inline ComplexFieldPair RF_FieldMap<Mesh>::field_at(double x, double y, double z, Complex f) const {
    ComplexFieldPair F;
    // z counts from the start of the region, zm from the first plane of the mesh. The second test
    // catches a z0 below 0: with z0 = -5, z = 2 lies at zm = -3, before the mesh.
    if (z < 0.0 || z > z1 - z0)
        return F;
    const double zm = z + z0;
    if (zm < 0.0 || zm > z1)
        return F;
    auto lost = [&] {
        for (size_t k = 0; k < 3; k++)
            F.first[k] = F.second[k] = Complex(nan_value, 0.0);
        return F;
    };
    // A point beyond the largest radius must not fold back into the map.
    if (cylindrical && x * x + y * y > r2_max)
        return lost();
    // The flags are kept for the end, where the components of a reflected point change sign.
    bool fx, fy;
    const double u = fold(x - x0, Lx, fx), v = fold(y - y0, Ly, fy);
    const double kz = zm / hz;
    double c = 1.0, sn = 0.0, X1, X2;
    if (!cylindrical) {
        // A single node is read at index 0 whatever the spacing, as 0 / hx would be NaN for hx =
        // 0.
        X1 = nx == 1 ? 0.0 : u / hx, X2 = ny == 1 ? 0.0 : v / hy;
    } else {
        // The radius is tested again because a mirror plane off the axis can move a point outward:
        // with x0 = 5 and Lx = 5, x = 0 lands at X = 10.
        const double X = u + x0, Y = v + y0;
        if (X * X + Y * Y > r2_max)
            return lost();
        const double r = std::hypot(X, Y);
        const double th = std::atan2(Y, X);
        // c and sn are the cosine and sine of the point's angle. On the axis no radial direction
        // exists, and the zeros make to_cartesian drop the transverse components and keep the
        // longitudinal one.
        if (r > 0.0)
            c = X / r, sn = Y / r;
        else
            c = sn = 0.0;
        X1 = (r - xa) / hx;
        double ti = (1000.0 * th - ya) / hy;
        const double P = std::round(6283.185307179586 / hy); // angular steps per turn
        if (P >= 1.0) {
            if (ti < 0.0)
                ti += P * std::ceil(-ti / P);
            if (ti >= double(ny))
                ti -= P * std::floor((ti - double(ny)) / P + 1.0);
            while (ti < 0.0) // rounding of the two lines above
                ti += P;
        }
        X2 = std::max(0.0, ti);
    }
    // A NaN index names no cell, and converting it to an integer is undefined, so it must not
    // reach the interpolation.
    if (std::isnan(X1) || std::isnan(X2) || std::isnan(kz))
        return lost();
    // Value-initialised, because an absent mesh leaves its vector unread.
    typename Mesh::value_type e{}, b{};
    bool read = false; // both meshes in one pass where the mesh offers it
    if constexpr (requires { E.value_pair(B, X1, X2, kz, e, b); })
        if (!E_absent && !B_absent)
            E.value_pair(B, X1, X2, kz, e, b), read = true;
    if (!read && !E_absent)
        e = E(X1, X2, kz);
    if (!read && !B_absent)
        b = B(X1, X2, kz);
    // Undoes the turn of rotate_nodes at the point's own angle, after interpolation. It precedes
    // the sign changes below, which apply to Cartesian components.
    if (cylindrical) {
        auto to_cartesian = [&](auto &w) {
            const Complex a = w[0], bb = w[1];
            w[0] = a * c - bb * sn;
            w[1] = a * sn + bb * c;
        };
        to_cartesian(e), to_cartesian(b);
    }
    for (size_t k = 0; k < 3; k++)
        F.first[k] = e[k] * f, F.second[k] = b[k] * f;
    // E is a polar vector, B an axial one, under the reflections.
    if (fx)
        F.first[0] = -F.first[0], F.second[1] = -F.second[1], F.second[2] = -F.second[2];
    if (fy)
        F.first[1] = -F.first[1], F.second[0] = -F.second[0], F.second[2] = -F.second[2];
    // Added after the time factor and the reflections, since a static uniform field neither
    // oscillates nor is mirrored. It goes into the real part, which get_field returns.
    for (size_t k = 0; k < 3; k++)
        if (static_Bfield[k] != 0.0)
            F.second[k].re += static_Bfield[k];
    // In a map of B alone, a NaN node marks a lost point too; E is made NaN so that both fields
    // say so.
    if (E_absent && std::isnan(F.second[0].re))
        for (size_t k = 0; k < 3; k++)
            F.first[k] = Complex(nan_value, 0.0);
    return F;
}

template <class Mesh>
ComplexFieldPair RF_FieldMap<Mesh>::get_field_complex(double x, double y, double z, double t) const {
    this->warn_if_t0_unset();
    return field_at(x, y, z, time_factor(t));
}

template <class Mesh>
std::pair<MatrixNd, MatrixNd> RF_FieldMap<Mesh>::get_field(const VectorNd &x, const VectorNd &y, const VectorNd &z,
                                                           const VectorNd &t) const {
    // Called here because neither time_factor nor field_at warns, so a whole batch gives one
    // warning at most.
    this->warn_if_t0_unset();
    // One time for every point: its factor once.
    const bool one_time = t.size() == 1;
    const Complex f1 = one_time ? time_factor(t[0]) : Complex();
    return field_sampling::sample(x, y, z, t, HVX::number_of_threads, [&](double px, double py, double pz, double pt) {
        return Base::real_part(field_at(px, py, pz, one_time ? f1 : time_factor(pt)));
    });
}

// Convolves each component with a Gaussian exp(-(d/s)^2), d in nodes, through FFTs: at s = 2 the
// nearest neighbour weighs 0.78 of the centre. The nodes are overwritten, so another call smooths
// the smoothed field, and s = 0 does not bring the old one back. A cylindrical map only stores the
// value.
template <class Mesh> void RF_FieldMap<Mesh>::set_smooth(double s) {
    fieldmap::smooth_domain.check(python_name, s);
    smooth = s;
    if (cylindrical || s == 0.0)
        return;
    using Grid = std::vector<Complex, fftwAllocator<Complex>>;
    // Each side is doubled to hold the map and its mirror image, so the periodic transform does
    // not mix opposite edges. The plans below are bound to these arrays, which must not be resized
    // before destroy.
    const size_t N1 = 2 * nx, N2 = 2 * ny, N3 = 2 * nz, N = N1 * N2 * N3;
    Grid kernel_grid(N), kernel_spectrum(N), work_grid(N), spectrum_grid(N);
    // One byte per node: threads write neighbouring entries at once, which the packed bits of
    // vector<bool> would not allow.
    std::vector<uint8_t> nan_mask(nx * ny * nz);
    const size_t T = HVX::number_of_threads;
    auto fc = [](Grid &g) { return reinterpret_cast<fftw_complex *>(g.data()); };
    fftw_plan_with_nthreads(int(std::max<size_t>(T, 1)));
    fftw_plan plans[3] = {
        fftw_plan_dft_3d(int(N1), int(N2), int(N3), fc(kernel_grid), fc(kernel_spectrum), FFTW_FORWARD, FFTW_ESTIMATE),
        nullptr, nullptr};
    // Each plan is tried only after the one before succeeded, so a non-null plans[2] means that
    // all three exist.
    if (plans[0])
        plans[1] =
            fftw_plan_dft_3d(int(N1), int(N2), int(N3), fc(work_grid), fc(spectrum_grid), FFTW_FORWARD, FFTW_ESTIMATE);
    if (plans[1])
        plans[2] = fftw_plan_dft_3d(int(N1), int(N2), int(N3), fc(spectrum_grid), fc(work_grid), FFTW_BACKWARD,
                                    FFTW_ESTIMATE);
    auto destroy = [&] {
        for (int p = 2; p >= 0; p--)
            if (plans[p])
                fftw_destroy_plan(plans[p]);
    };
    // If planning fails, the nodes stay as they were.
    if (!plans[2])
        return destroy();

    auto at = [&](size_t p, size_t q, size_t r) -> size_t { return (p * N2 + q) * N3 + r; };
    for (size_t i = 0; i < nx; i++)
        for (size_t j = 0; j < ny; j++)
            for (size_t k = 0; k < nz; k++) {
                const double a = double(i) / s, b = double(j) / s, d = double(k) / s;
                const Complex G(std::exp(-(a * a + b * b + d * d)), 0.0);
                // Negative offsets wrap to the far end of the grid: with nx = 4 and N1 = 8, offset
                // 1 goes to 1 and 7. Offset 0 is written once, as N1 - 0 would lie beyond the
                // side.
                const size_t P[2] = {i, N1 - i}, Q[2] = {j, N2 - j}, R[2] = {k, N3 - k};
                for (int pi = 0; pi < (i ? 2 : 1); pi++)
                    for (int qi = 0; qi < (j ? 2 : 1); qi++)
                        for (int ri = 0; ri < (k ? 2 : 1); ri++)
                            kernel_grid[at(P[pi], Q[qi], R[ri])] = G;
            }
    // With weights that add up to 1, a uniform field passes through unchanged.
    double sum = 0.0;
    for (const Complex &g : kernel_grid)
        sum += g.re;
    for (Complex &g : kernel_grid)
        g /= sum;
    fftw_execute(plans[0]);

    // FFTW does not normalise: a forward and a backward transform together multiply by N.
    const double scale = 1.0 / double(N);
    auto smooth_component = [&](Mesh &M, size_t c) {
        HVX::parallel_for(nx, [&](size_t, size_t i0, size_t i1) {
            for (size_t i = i0; i < i1; i++)
                for (size_t j = 0; j < ny; j++)
                    for (size_t k = 0; k < nz; k++) {
                        Complex &w = M.elem(i, j, k)[c];
                        // Either part NaN: a NaN imaginary part would spread through the transforms.
                        const bool bad = std::isnan(w.re) || std::isnan(w.im);
                        // The NaN places are remembered and count as 0 in the convolution, then
                        // become NaN again, so smoothing does not change where the map is lost.
                        nan_mask[(i * ny + j) * nz + k] = bad;
                        if (bad)
                            w = Complex(0.0, 0.0);
                        // Even reflection: with nx = 4, node 3 goes to 3 and 4, node 0 to 0 and 7,
                        // so equal values meet at the edges and at the wrap. Each node owns its
                        // eight places, so the threads do not collide.
                        const size_t P[2] = {i, N1 - 1 - i}, Q[2] = {j, N2 - 1 - j}, R[2] = {k, N3 - 1 - k};
                        for (size_t p : P)
                            for (size_t q : Q)
                                for (size_t r : R)
                                    work_grid[at(p, q, r)] = w;
                    }
        }, T);
        // The product of the spectra is the convolution; its backward transform lands in work_grid
        // again, of which only the first octant is read.
        fftw_execute(plans[1]);
        HVX::parallel_for(N, [&](size_t, size_t n0, size_t n1) {
            for (size_t n = n0; n < n1; n++)
                spectrum_grid[n] *= kernel_spectrum[n];
        }, T);
        fftw_execute(plans[2]);
        HVX::parallel_for(nx, [&](size_t, size_t i0, size_t i1) {
            for (size_t i = i0; i < i1; i++)
                for (size_t j = 0; j < ny; j++)
                    for (size_t k = 0; k < nz; k++)
                        M.elem(i, j, k)[c] = nan_mask[(i * ny + j) * nz + k] ? Complex(nan_value, 0.0)
                                                                             : work_grid[at(i, j, k)] * scale;
        }, T);
    };
    // One component at a time, since they share the mask and the work arrays.
    for (size_t c = 0; c < 3; c++)
        if (!E_absent)
            smooth_component(E, c);
    for (size_t c = 0; c < 3; c++)
        if (!B_absent)
            smooth_component(B, c);
    destroy();
    // Averaging changes the node magnitudes, so the stored peaks have to be found anew.
    find_peaks();
}

// The member templates are defined here and not in the header, so a further mesh type needs a line
// of its own to link.
template class RF_FieldMap<TMesh3d_LINT<StaticVector<3, fftwComplex<double>>>>;
template class RF_FieldMap<TMesh3d_CINT<StaticVector<3, fftwComplex<double>>>>;
