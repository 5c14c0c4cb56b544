/*
 * Interpolates a field stored as 3D meshes at evenly spaced times, linearly in space and in time.
 * The constructor or resize lays out the time slices, set_field_n fills them one by one, and
 * get_field then blends the two slices around the requested time. Lengths arrive in metres and are
 * kept in mm. The mesh extent is taken from Ex of slice 0, so that slice should be filled before
 * set_length is called.
 */
#include "elements/rf/broadband_dielectric_structure.hpp"

#include <limits>
#include <ostream>
#include <stdexcept>

#include "core/hvx.hpp"
#include "core/table_bounds.hpp"

BroadbandDielectricStructure::BroadbandDielectricStructure(double x0_, double y0_, double hx_, double hy_,
                                                           double hz_, double L, double t0_, double t1_,
                                                           size_t N, double P_map_, double P_actual_)
    : x0(1000.0 * checked_x0(x0_, y0_, hx_, hy_, hz_, L, t0_, t1_, P_map_, P_actual_)), y0(1000.0 * y0_), hx(1000.0 * hx_), hy(1000.0 * hy_), hz(1000.0 * hz_), z1(1000.0 * L),
      t0(t0_), t1(t1_), P_map(P_map_), P_actual(P_actual_), amplitude_scale(std::sqrt(P_actual_ / P_map_)) {
    // One slice leaves no interval to interpolate over. resize(1) only reports and returns, so the
    // constructor has to throw by itself.
    if (N == 1)
        throw std::invalid_argument("a broadband structure needs 0 or at least 2 time slices");
    resize(N);
}

double BroadbandDielectricStructure::checked_x0(double x0_, double y0_, double hx_, double hy_, double hz_, double L,
                                                double t0_, double t1_, double P_map_, double P_actual_) {
    // Runs inside the initialiser of x0, so every argument is checked before the constructor body
    // allocates slices; x0_ comes back unchanged.
    fieldmap::check_mm(fieldmap::x0_domain, class_name, x0_), fieldmap::check_mm(fieldmap::y0_domain, class_name, y0_);
    fieldmap::check_mm(fieldmap::hx_domain, class_name, hx_), fieldmap::check_mm(fieldmap::hy_domain, class_name, hy_);
    fieldmap::check_mm(fieldmap::hz_domain, class_name, hz_), fieldmap::check_length(class_name, L);
    t0_domain.check(class_name, t0_), t1_domain.check(class_name, t1_);
    RF_Field::P_map_domain.check(class_name, P_map_), RF_Field::P_actual_domain.check(class_name, P_actual_);
    return x0_;
}

void BroadbandDielectricStructure::resize(size_t N) {
    if (N == 1) {
        HVX::error() << "a broadband structure needs 0 or at least 2 time slices; 'resize(1)' is ignored\n"
                     << std::flush;
        return;
    }
    // A slice's record, its time and its six meshes of 4 x 4 x 4 nodes until
    // set_field_n fills them.
    HVX::check_table_size<char>(double(N) * double(sizeof(FIELD_SLICE) + sizeof(double) + 6 * 64 * sizeof(double)),
                                "BroadbandDielectricStructure", N, " time slices");
    slices.resize(N);
    slice_times.resize(N);
    // With no slices get_field returns just the static fields, and one step with dt = 0 stands in
    // for the missing time grid.
    if (N == 0) {
        set_nsteps(1);
        dt = 0.0;
        return;
    }
    // N slices bound N - 1 intervals: t0 = 0, t1 = 8 and N = 5 give times 0, 2, 4, 6, 8, four
    // steps and dt = 2.
    const double steps = double(N - 1);
    for (size_t i = 0; i < N; i++)
        slice_times[i] = (double(i) * (t1 - t0)) / steps + t0;
    set_nsteps(N - 1);
    dt = (t1 - t0) / steps;
}

bool BroadbandDielectricStructure::set_field_n(size_t n, const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez,
                                               const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz) {
    if (n >= slices.size()) {
        HVX::error() << "first you need to call the method 'resize(N)', where 'N' is the\n"
                        "       total number of time slices needed\n"
                     << std::flush;
        return false;
    }
    // The meshes are stored as given; the power scaling is applied on reading.
    FIELD_SLICE &s = slices[n];
    s.Ex = Ex, s.Ey = Ey, s.Ez = Ez;
    s.Bx = Bx, s.By = By, s.Bz = Bz;
    return true;
}

void BroadbandDielectricStructure::set_length(double L) {
    fieldmap::check_length(class_name, L);
    // The last node plane lies at (size3 - 1) hz: 101 planes 0.5 mm apart reach 50 mm. From z0 =
    // 0, L = 0.03 then ends the field at 30 mm and L = 0.1 at 50 mm, while a negative L takes the
    // whole mesh.
    const double zmax = slices.empty() ? 0.0 : double(slices[0].Ex.size3() - 1) * hz;
    if (L < 0.0) {
        z0 = 0.0;
        z1 = zmax;
    } else {
        z1 = zmax < 1000.0 * L + z0 ? zmax : 1000.0 * L + z0;
    }
}

namespace {

// Node coordinates split once for all twelve meshes; each mesh then checks
// its own node counts.
struct NodePoint {
    double X, Y, Z;
    size_t i, j, l;
    double fx, fy, fz;
};

// The trilinear rule of Mesh3d_LINT at an already split point (X, Y, Z >= 0).
inline double trilinear(const Mesh3d &m, const NodePoint &p) {
    const size_t n1 = m.size1(), n2 = m.size2(), n3 = m.size3();
    if (!mesh_detail::inside(p.X, n1) || !mesh_detail::inside(p.Y, n2) || !mesh_detail::inside(p.Z, n3))
        return 0.0;
    const double *q = m.data();
    // Strides to the next node along x, y and z; a 3 x 4 x 5 mesh has 20, 5 and 1. On the last
    // node a stride is 0 and that interpolation is skipped, which keeps the reads inside the data.
    const size_t di = p.i + 1 < n1 ? n2 * n3 : 0, dj = p.j + 1 < n2 ? n3 : 0, dl = p.l + 1 < n3 ? 1 : 0;
    const double *c = q + (p.i * n2 + p.j) * n3 + p.l;
    auto along_x = [&](const double *a) { return di ? mesh_detail::lerp(a[0], a[di], p.fx) : a[0]; };
    auto along_y = [&](const double *a) {
        return dj ? mesh_detail::lerp(along_x(a), along_x(a + dj), p.fy) : along_x(a);
    };
    return dl ? mesh_detail::lerp(along_y(c), along_y(c + dl), p.fz) : along_y(c);
}

} // namespace

FieldPair BroadbandDielectricStructure::get_field(double x, double y, double z, double t) const {
    const size_t N = slices.size();
    if (N == 0)
        return {static_Efield, static_Bfield};
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const StaticVector<3> lost(nan, nan, nan);
    if (std::isnan(x) || std::isnan(y) || std::isnan(z) || std::isnan(t))
        return {lost, lost};
    // The time window is tested before the position, so a particle outside it is lost even where
    // it would see no field.
    if (t < slice_times[0] || t > slice_times[N - 1])
        return {lost, lost};
    const double zg = z + z0;
    if (z < 0.0 || z > z1 - z0 || zg < 0.0 || zg > z1)
        return {StaticVector<3>(), StaticVector<3>()};
    NodePoint p;
    p.X = (x - x0) / hx;
    p.Y = (y - y0) / hy;
    const Mesh &first = slices[0].Ex;
    if (p.X < 0.0 || p.Y < 0.0 || p.X > double(first.size1()) - 1.0 || p.Y > double(first.size2()) - 1.0)
        return {StaticVector<3>(), StaticVector<3>()};
    // Bisection keeps slice_times[lo] <= t. With times 0, 2, 4, 6, 8 and t = 5 it ends at lo = 2,
    // and w below is 0.5. At the last time lo stays at N - 2, so lo + 1 is a valid slice and w is
    // 1.
    size_t lo = 0, hi = N - 1;
    while (hi > lo + 1) {
        const size_t mid = (lo + hi) / 2;
        if (slice_times[mid] <= t)
            lo = mid;
        else
            hi = mid;
    }
    p.Z = zg / hz;
    FieldPair F{static_Efield, static_Bfield};
    // Z < 0, or a node coordinate that a zero step made NaN or infinite, reads
    // no mesh: every value is 0.
    if (!(p.Z >= 0.0 && p.Z < std::numeric_limits<double>::infinity()) || std::isnan(p.X) || std::isnan(p.Y))
        return F;
    p.i = mesh_detail::split(p.X, p.fx);
    p.j = mesh_detail::split(p.Y, p.fy);
    p.l = mesh_detail::split(p.Z, p.fz);
    const double w = (t - slice_times[lo]) / dt;
    static constexpr Mesh FIELD_SLICE::*component[6] = {&FIELD_SLICE::Ex, &FIELD_SLICE::Ey, &FIELD_SLICE::Ez,
                                                        &FIELD_SLICE::Bx, &FIELD_SLICE::By, &FIELD_SLICE::Bz};
    const FIELD_SLICE &a = slices[lo], &b = slices[lo + 1];
    for (int c = 0; c < 6; c++) {
        // Only the mesh part is scaled, by the root of the power ratio (four times the map's power
        // doubles it); the static fields already in F are not.
        const double Fa = trilinear(a.*component[c], p), Fb = trilinear(b.*component[c], p);
        (c < 3 ? F.first[c] : F.second[c - 3]) += amplitude_scale * (Fa + w * (Fb - Fa));
    }
    return F;
}
