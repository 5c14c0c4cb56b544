#include "elements/rf/pillbox_cavity.hpp"

#include <gsl/gsl_sf_bessel.h>

#include "core/parallel.hpp"

Pillbox_Cavity::Pillbox_Cavity(const MatrixNd &c, double f, double Lc, double n) {
    omega = rf::omega_from_frequency(f);
    ncells = n;
    set_own_nsteps(size_t(std::ceil(10.0 * std::fabs(n))));
    enable_end_fields();
    cell_length = 1000.0 * Lc;
    radius = rf::tm010_radius_times_f / rf::frequency_from_omega(omega);
    remesh([&] { coefficients = c; }); // unchecked, as the other arguments
    set_z1(-1.0);
    set_aperture(radius / 1000.0, -1.0, "circular");
}

void Pillbox_Cavity::check_construction(const MatrixNd &c, double f, double Lc, double n) {
    check_frequency(f);
    check_cell_length(Lc);
    check_cells(n, 10.0 * double(n_xy * n_xy) * 101.0); // 101 z nodes of 5 complex values a cell
    check_coefficients(c);
}

// A mode that is not finite makes the whole mesh NaN or infinite: the
// amplitudes are sampled as ratios to the largest.
void Pillbox_Cavity::check_coefficients(const MatrixNd &c) {
    for (size_t n = 0; n < c.size1(); n++)
        for (size_t p = 0; p < c.size2(); p++)
            if (!std::isfinite(c(n, p)))
                HVX::refuse_argument(class_name, "mode n = ", n, ", p = ", p, " (", c(n, p), " V/m) is not finite");
}

void Pillbox_Cavity::set_coefficients(const MatrixNd &c) {
    check_coefficients(c);
    remesh([&] {
        if (&c != &coefficients)
            coefficients = c;
    });
}

void Pillbox_Cavity::update_variables() {
    const size_t N = coefficients.size1(), P = coefficients.size2();
    kr.assign(P, 0.0), fast_wave.assign(P, false);
    derive_amplitudes(coefficients, a_kz, a_omega_c);
    has_dipole = false;
    for (size_t p = 0; p < P; p++) {
        const double kz = (double(p) * rf::pi) / cell_length; // 1/mm
        kr[p] = std::sqrt(std::fabs(omega * omega - kz * kz));
        fast_wave[p] = omega >= kz;
        if (N > 1 && coefficients(1, p) != 0.0)
            has_dipole = true;
    }
}

FieldScales Pillbox_Cavity::field_scales() const {
    double peak = 0.0; // V/m: no mode's field exceeds its amplitude
    for (size_t p = 0; p < coefficients.size2(); p++)
        for (size_t n = 0; n < coefficients.size1(); n++)
            peak += std::fabs(coefficients(n, p));
    FieldScales s = rf_scales(cell_length / 16.0, peak);
    if (peak == 0.0)
        return without_pattern(s, norm(static_Bfield));
    // Along a path at c each mode beats at the phase's rate plus its own
    // wavenumber along z.
    double fastest = 0.0; // rad/mm
    for (size_t p = 0; p < coefficients.size2(); p++)
        for (size_t n = 0; n < coefficients.size1(); n++)
            if (coefficients(n, p) != 0.0)
                fastest = std::max(fastest, std::fabs(omega) + double(p) * rf::pi / cell_length);
    if (fastest > 0.0 && std::isfinite(fastest))
        s.beat = rf::two_pi / fastest;
    return s;
}

void Pillbox_Cavity::derive_amplitudes(const MatrixNd &A, MatrixNd &A_kz, MatrixNd &A_omega_c) const {
    const size_t N = A.size1(), P = A.size2();
    A_kz = MatrixNd(N, P), A_omega_c = MatrixNd(N, P);
    for (size_t p = 0; p < P; p++) {
        const double kz = (double(p) * rf::pi) / cell_length; // 1/mm
        for (size_t n = 0; n < N; n++) {
            A_kz(n, p) = A(n, p) * kz;
            A_omega_c(n, p) = A(n, p) * omega / HVX::clight;
        }
    }
}

void Pillbox_Cavity::set_cell_length(double Lc) {
    check_cell_length(Lc);
    remesh([&] {
        cell_length = 1000.0 * Lc;
        z1 = z0 + cell_length;
    });
}

// A sampling stopped half-way (Ctrl-C, no memory) gives the cavity back the
// parameters of the mesh it still holds.
template <class Change> void Pillbox_Cavity::remesh(Change &&change) {
    const MatrixNd previous = coefficients;
    const double previous_length = cell_length, previous_z1 = z1;
    change();
    update_variables();
    try {
        init_field();
    } catch (...) {
        coefficients = previous, cell_length = previous_length, z1 = previous_z1;
        update_variables();
        throw;
    }
}

RF_MeshKey Pillbox_Cavity::mesh_key() const {
    const size_t N = coefficients.size1(), P = coefficients.size2();
    std::vector<double> values(N * P);
    for (size_t n = 0; n < N; n++)
        for (size_t p = 0; p < P; p++)
            values[n * P + p] = coefficients(n, p);
    // Everything the sampling reads: omega itself (two may share a frequency
    // in Hz), the radius (set_frequency keeps it), and the shape (a 2 x 2 and
    // a 1 x 4 matrix of equal values differ in field).
    return {std::move(values), {omega, ncells, cell_length, radius, double(N), double(P)}};
}

void Pillbox_Cavity::init_field() {
    const double L = full_length(), R = radius;
    if (!(std::isfinite(L) && L > 0.0 && std::isfinite(R) && R > 0.0)) {
        field_mesh = nullptr; // no finite region to sample
        return;
    }
    RF_MeshKey key = mesh_key();
    const double scale = key.normalize();
    // A mesh is the field of the amplitudes its key holds, whichever cavity
    // samples it first: our own field over the scale would differ in its
    // last bits from that of another cavity sharing the key.
    const size_t N = coefficients.size1(), P = coefficients.size2();
    MatrixNd A(N, P), A_kz, A_omega_c;
    for (size_t n = 0; n < N; n++)
        for (size_t p = 0; p < P; p++)
            A(n, p) = key.values[n * P + p];
    derive_amplitudes(A, A_kz, A_omega_c);
    const Amplitudes shared{A, A_kz, A_omega_c};
    field_mesh = &shared_mesh(field_table, std::move(key), [&](Mesh &mesh) {
        const size_t nz = std::max<size_t>(4, size_t(101.0 * std::fabs(ncells))); // the cubic read needs 4
        mesh = Mesh(n_xy, n_xy, nz, HVX::zeros_in_blocks<Node>(n_xy * n_xy * nz));
        // A mode's Bessel factors at a column, or its term at a node, counts
        // as a sample: with thousands of modes one node takes milliseconds.
        HVX::StopPoll stop(HVX::field_samples_per_question);
        HVX::parallel_for(n_xy, [&](size_t chunk, size_t first, size_t last) {
            std::vector<ModeAt> modes;
            std::vector<double> cz, sz;
            const auto abandon = [&](size_t units) { return stop(chunk, units); };
            for (size_t i = first; i < last; i++) {
                const double x = (double(i) - 101.0) * R / 101.0;
                for (size_t j = 0; j < n_xy; j++) {
                    const double y = (double(j) - 101.0) * R / 101.0;
                    if (!modes_at(shared, x, y, modes, abandon))
                        return;
                    for (size_t l = 0; l < nz; l++) {
                        if (abandon(modes.size() + 1))
                            return;
                        longitudinal(double(l) * L / double(nz - 1), cz, sz);
                        const ComplexFieldPair F = sum_modes(shared, modes, cz, sz, x, y);
                        mesh.elem(i, j, l) = Node(F.first[0], F.first[1], F.first[2], F.second[0], F.second[1]);
                    }
                }
            }
        });
        stop.throw_if_stopped();
    });
    mesh_scale = scale;
}

namespace {

// Radial factors of mode (n, kr): Z = F_n(rho), D = F_n'(rho)/rho and
// Q = n F_n(rho)/rho^2, F = J (fast) or I (slow), rho away from the axis.
void pillbox_radial(int n, bool fast, double rho, double &Z, double &D, double &Q) {
    if (fast) {
        const double jm = gsl_sf_bessel_Jn(n - 1, rho), jp = gsl_sf_bessel_Jn(n + 1, rho);
        Z = gsl_sf_bessel_Jn(n, rho), D = (jm - jp) * 0.5 / rho, Q = (jp + jm) * 0.5 / rho;
    } else {
        const double im = gsl_sf_bessel_In(n - 1, rho), ip = gsl_sf_bessel_In(n + 1, rho);
        Z = gsl_sf_bessel_In(n, rho), D = (ip + im) * 0.5 / rho, Q = (im - ip) * 0.5 / rho;
    }
}

} // namespace

// The Bessel factors depend on x and y alone: a column of nodes along z
// computes them once.
template <class Abandon>
bool Pillbox_Cavity::modes_at(const Amplitudes &a, double x, double y, std::vector<ModeAt> &modes,
                              Abandon &&abandon) const {
    modes.clear();
    const size_t N = a.A.size1(), P = a.A.size2();
    const double r = std::hypot(x, y), theta = std::atan2(y, x);
    for (size_t n = 0; n < N; n++) {
        if (abandon(P))
            return false;
        const double cn = std::cos(double(n) * theta), sn = std::sin(double(n) * theta);
        for (size_t p = P; p-- > 0;) {
            if (a.A(n, p) == 0.0)
                continue; // most matrices are sparse; a zero mode adds nothing
            ModeAt m{n, p, cn, sn, 0.0, 0.0, 0.0, false};
            const double rho = r * kr[p];
            if (std::fabs(rho) > rf::small_bessel_argument)
                pillbox_radial(int(n), fast_wave[p], rho, m.Z, m.D, m.Q);
            else if (n == 0)
                m.Z = 1.0, m.D = fast_wave[p] ? -0.5 : 0.5;
            else if (n == 2)
                m.D = m.Q = 0.25;
            else if (n == 1 && kr[p] != 0.0)
                m.axis_dipole = true; // D and Q diverge as 1/(2 rho); their sum over the angle is finite
            modes.push_back(m);
        }
    }
    return true;
}

void Pillbox_Cavity::longitudinal(double z, std::vector<double> &cz, std::vector<double> &sz) const {
    const size_t P = coefficients.size2();
    const double zp = ncells < 0.0 ? z + cell_length / 2.0 : z;
    cz.resize(P), sz.resize(P);
    for (size_t p = 0; p < P; p++) {
        const double kz = (double(p) * rf::pi) / cell_length; // 1/mm
        cz[p] = std::cos(kz * zp), sz[p] = std::sin(kz * zp);
    }
}

ComplexFieldPair Pillbox_Cavity::sum_modes(const Amplitudes &a, const std::vector<ModeAt> &modes,
                                           const std::vector<double> &cz, const std::vector<double> &sz, double x,
                                           double y) const {
    // E_t = s/kr^2 grad_t dEz/dz and B_t = -s i k/(c kr^2) z x grad_t Ez, with
    // s = -1 for J_n (grad_t^2 = -kr^2) and +1 for I_n: the sums below carry
    // Er = S1 r, Etheta = S2 r, Br = i S3 r, Btheta = -i S4 r.
    double SEz = 0.0, S1 = 0.0, S2 = 0.0, S3 = 0.0, S4 = 0.0, Ex_axis = 0.0, By_axis = 0.0;
    for (const ModeAt &m : modes) {
        const size_t n = m.n, p = m.p;
        const double c_p = cz[p], s_p = sz[p], cn = m.cn, sn = m.sn, Z = m.Z, D = m.D, Q = m.Q;
        const double s = fast_wave[p] ? -1.0 : 1.0;
        if (m.axis_dipole) {
            Ex_axis += s * a.kz(1, p) * s_p / (2.0 * kr[p]);
            By_axis += s * a.omega_c(1, p) * c_p / (2.0 * kr[p]);
        }
        SEz += a.A(n, p) * c_p * cn * Z;
        S1 += s * a.kz(n, p) * s_p * cn * D;
        S2 += -s * a.kz(n, p) * s_p * sn * Q;
        S3 += s * a.omega_c(n, p) * c_p * sn * Q;
        S4 += -s * a.omega_c(n, p) * c_p * cn * D;
    }
    ComplexFieldPair F;
    F.first[0] = Complex(S1 * x - S2 * y + Ex_axis);
    F.first[1] = Complex(S1 * y + S2 * x);
    F.first[2] = Complex(SEz);
    F.second[0] = Complex(0.0, S3 * x + S4 * y);
    F.second[1] = Complex(0.0, S3 * y - S4 * x + By_axis);
    return F;
}

ComplexFieldPair Pillbox_Cavity::get_field_analytic(double x, double y, double z) const {
    if (coefficients.size1() == 0 || coefficients.size2() == 0)
        return {};
    std::vector<ModeAt> modes;
    std::vector<double> cz, sz;
    const Amplitudes own{coefficients, a_kz, a_omega_c};
    modes_at(own, x, y, modes, [](size_t) { return false; });
    longitudinal(z, cz, sz);
    return sum_modes(own, modes, cz, sz, x, y);
}

ComplexFieldPair Pillbox_Cavity::get_field_complex(double x, double y, double z, double t) const {
    warn_if_t0_unset();
    ComplexFieldPair F;
    if (!field_mesh || answered_outside(x, y, z, F))
        return F;
    const Complex P = phasor(t) * mesh_scale;
    const double ux = (radius + x) * 101.0 / radius, uy = (radius + y) * 101.0 / radius;
    const double uz = z * double(int(field_mesh->size3()) - 1) / full_length();
    const Node V = (*field_mesh)(ux, uy, uz); // zero outside the nodes
    F.first[2] = V[2] * P;
    put_static_Bfield(F);
    if (x == 0.0 && y == 0.0 && !has_dipole)
        return F; // only a dipole row has transverse fields on the axis
    F.first[0] = V[0] * P, F.first[1] = V[1] * P;
    F.second[0] += V[3] * P, F.second[1] += V[4] * P;
    return F;
}
