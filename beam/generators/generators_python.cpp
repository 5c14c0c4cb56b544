#include "beam/generators/bunch6dT_generator.hpp"
#include "beam/generators/bunch6d_qr.hpp"
#include "beam/generators/distributions.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

namespace {

// Field accessors in declaration order: Bunch6dT_Generator_<field>_get / _set.
#define HVX_GENERATOR_FIELD(F) t.member("Bunch6dT_Generator_" #F, &Bunch6dT_Generator::F)

void add_generator_record(FunctionTable &t) {
    t.plain_class<Bunch6dT_Generator>("Bunch6dT_Generator");
    t.constructor<Bunch6dT_Generator>("new_Bunch6dT_Generator", ctor<Bunch6dT_Generator>());
    HVX_GENERATOR_FIELD(species);
    HVX_GENERATOR_FIELD(noise_reduc);
    HVX_GENERATOR_FIELD(rand_generator);
    HVX_GENERATOR_FIELD(cathode);
    HVX_GENERATOR_FIELD(q_total);
    HVX_GENERATOR_FIELD(ref_zpos);
    HVX_GENERATOR_FIELD(ref_clock);
    HVX_GENERATOR_FIELD(ref_ekin);
    HVX_GENERATOR_FIELD(dist_z);
    HVX_GENERATOR_FIELD(sig_z);
    HVX_GENERATOR_FIELD(shape_z);
    HVX_GENERATOR_FIELD(c_sig_z);
    HVX_GENERATOR_FIELD(lz);
    HVX_GENERATOR_FIELD(rz);
    HVX_GENERATOR_FIELD(sig_t);
    HVX_GENERATOR_FIELD(shape_t);
    HVX_GENERATOR_FIELD(c_sig_t);
    HVX_GENERATOR_FIELD(lt);
    HVX_GENERATOR_FIELD(rt);
    HVX_GENERATOR_FIELD(dist_pz);
    HVX_GENERATOR_FIELD(sig_ekin);
    HVX_GENERATOR_FIELD(c_sig_ekin);
    HVX_GENERATOR_FIELD(le);
    HVX_GENERATOR_FIELD(re);
    HVX_GENERATOR_FIELD(emit_z);
    HVX_GENERATOR_FIELD(emit_t);
    HVX_GENERATOR_FIELD(cor_ekin);
    HVX_GENERATOR_FIELD(e_photon);
    HVX_GENERATOR_FIELD(phi_eff);
    HVX_GENERATOR_FIELD(dist_x);
    HVX_GENERATOR_FIELD(sig_x);
    HVX_GENERATOR_FIELD(shape_x);
    HVX_GENERATOR_FIELD(c_sig_x);
    HVX_GENERATOR_FIELD(lx);
    HVX_GENERATOR_FIELD(rx);
    HVX_GENERATOR_FIELD(x_off);
    HVX_GENERATOR_FIELD(disp_x);
    HVX_GENERATOR_FIELD(dist_y);
    HVX_GENERATOR_FIELD(sig_y);
    HVX_GENERATOR_FIELD(shape_y);
    HVX_GENERATOR_FIELD(c_sig_y);
    HVX_GENERATOR_FIELD(ly);
    HVX_GENERATOR_FIELD(ry);
    HVX_GENERATOR_FIELD(y_off);
    HVX_GENERATOR_FIELD(disp_y);
    HVX_GENERATOR_FIELD(dist_px);
    HVX_GENERATOR_FIELD(nemit_x);
    HVX_GENERATOR_FIELD(sig_px);
    HVX_GENERATOR_FIELD(c_sig_px);
    HVX_GENERATOR_FIELD(lpx);
    HVX_GENERATOR_FIELD(rpx);
    HVX_GENERATOR_FIELD(cor_px);
    HVX_GENERATOR_FIELD(dist_py);
    HVX_GENERATOR_FIELD(nemit_y);
    HVX_GENERATOR_FIELD(sig_py);
    HVX_GENERATOR_FIELD(c_sig_py);
    HVX_GENERATOR_FIELD(lpy);
    HVX_GENERATOR_FIELD(rpy);
    HVX_GENERATOR_FIELD(cor_py);
    HVX_GENERATOR_FIELD(charge);
    HVX_GENERATOR_FIELD(mass);
    HVX_GENERATOR_FIELD(p_ref);
    HVX_GENERATOR_FIELD(nmacro);
}

#undef HVX_GENERATOR_FIELD

} // namespace

void add_generator_functions(FunctionTable &t) {
    add_generator_record(t);
    t.function("randu", overloads(
        candidate("randu(size_t,size_t)", [](size_t n, size_t m) { return randu(n, m); }),
        candidate("randu(size_t)", [](size_t n) { return randu(n, 1); }),
        candidate("randu()", [] { return randu(1, 1); })));
    t.function("qrand", overloads(
        candidate("qrand(size_t,size_t,std::string const &)",
                  [](size_t n, size_t m, const std::string &name) { return qrand(n, m, name); }),
        candidate("qrand(size_t,size_t)", [](size_t n, size_t m) { return qrand(n, m); }),
        candidate("qrand(size_t)", [](size_t n) { return qrand(n, 1); }),
        candidate("qrand()", [] { return qrand(1, 1); })));
    t.function("qrandn", overloads(
        candidate("qrandn(size_t,size_t,std::string const &)",
                  [](size_t n, size_t m, const std::string &name) { return qrandn(n, m, name); }),
        candidate("qrandn(size_t,size_t)", [](size_t n, size_t m) { return qrandn(n, m); }),
        candidate("qrandn(size_t)", [](size_t n) { return qrandn(n, 1); }),
        candidate("qrandn()", [] { return qrandn(1, 1); })));
    t.function("Bunch6d_QR", overloads(
        candidate("Bunch6d_QR(double,double,double,double,Bunch6d_twiss,size_t,double)",
                  [](double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t n,
                     double cut) { return Bunch6d_QR(mass, population, Q, P_ref, twiss, n, cut); }),
        candidate("Bunch6d_QR(double,double,double,double,Bunch6d_twiss,size_t)",
                  [](double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t n) {
                      return Bunch6d_QR(mass, population, Q, P_ref, twiss, n, 0.0);
                  })));
}
