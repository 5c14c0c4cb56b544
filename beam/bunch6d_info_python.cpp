#include "beam/bunch6d_info.hpp"
#include "beam/bunch6d_twiss.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_bunch6d_info_functions(FunctionTable &t) {
    t.plain_class<Bunch6d_info>("Bunch6d_info");
    t.constructor<Bunch6d_info>("new_Bunch6d_info", ctor<Bunch6d_info>());
    t.member("Bunch6d_info_S", &Bunch6d_info::S);
    t.member("Bunch6d_info_mean_x", &Bunch6d_info::mean_x);
    t.member("Bunch6d_info_mean_y", &Bunch6d_info::mean_y);
    t.member("Bunch6d_info_mean_t", &Bunch6d_info::mean_t);
    t.member("Bunch6d_info_mean_xp", &Bunch6d_info::mean_xp);
    t.member("Bunch6d_info_mean_yp", &Bunch6d_info::mean_yp);
    t.member("Bunch6d_info_mean_Px", &Bunch6d_info::mean_Px);
    t.member("Bunch6d_info_mean_Py", &Bunch6d_info::mean_Py);
    t.member("Bunch6d_info_mean_Pz", &Bunch6d_info::mean_Pz);
    t.member("Bunch6d_info_mean_P", &Bunch6d_info::mean_P);
    t.member("Bunch6d_info_mean_K", &Bunch6d_info::mean_K);
    t.member("Bunch6d_info_mean_E", &Bunch6d_info::mean_E);
    t.member("Bunch6d_info_mean_Sx", &Bunch6d_info::mean_Sx);
    t.member("Bunch6d_info_mean_Sy", &Bunch6d_info::mean_Sy);
    t.member("Bunch6d_info_mean_Sz", &Bunch6d_info::mean_Sz);
    t.member("Bunch6d_info_sigma_x", &Bunch6d_info::sigma_x);
    t.member("Bunch6d_info_sigma_y", &Bunch6d_info::sigma_y);
    t.member("Bunch6d_info_sigma_t", &Bunch6d_info::sigma_t);
    t.member("Bunch6d_info_sigma_px", &Bunch6d_info::sigma_px);
    t.member("Bunch6d_info_sigma_py", &Bunch6d_info::sigma_py);
    t.member("Bunch6d_info_sigma_pt", &Bunch6d_info::sigma_pt);
    t.member("Bunch6d_info_sigma_E", &Bunch6d_info::sigma_E);
    t.member("Bunch6d_info_sigma_P", &Bunch6d_info::sigma_P);
    t.member("Bunch6d_info_emitt_x", &Bunch6d_info::emitt_x);
    t.member("Bunch6d_info_emitt_y", &Bunch6d_info::emitt_y);
    t.member("Bunch6d_info_emitt_z", &Bunch6d_info::emitt_z);
    t.member("Bunch6d_info_emitt_4d", &Bunch6d_info::emitt_4d);
    t.member("Bunch6d_info_emitt_6d", &Bunch6d_info::emitt_6d);
    t.member("Bunch6d_info_alpha_x", &Bunch6d_info::alpha_x);
    t.member("Bunch6d_info_alpha_y", &Bunch6d_info::alpha_y);
    t.member("Bunch6d_info_alpha_z", &Bunch6d_info::alpha_z);
    t.member("Bunch6d_info_beta_x", &Bunch6d_info::beta_x);
    t.member("Bunch6d_info_beta_y", &Bunch6d_info::beta_y);
    t.member("Bunch6d_info_beta_z", &Bunch6d_info::beta_z);
    t.member("Bunch6d_info_disp_x", &Bunch6d_info::disp_x);
    t.member("Bunch6d_info_disp_y", &Bunch6d_info::disp_y);
    t.member("Bunch6d_info_disp_z", &Bunch6d_info::disp_z);
    t.member("Bunch6d_info_disp_px", &Bunch6d_info::disp_px);
    t.member("Bunch6d_info_disp_py", &Bunch6d_info::disp_py);
    t.member("Bunch6d_info_rmax", &Bunch6d_info::rmax);
    t.member("Bunch6d_info_rmax90", &Bunch6d_info::rmax90);
    t.member("Bunch6d_info_rmax99", &Bunch6d_info::rmax99);
    t.member("Bunch6d_info_rmax99p9", &Bunch6d_info::rmax99p9);
    t.member("Bunch6d_info_transmission", &Bunch6d_info::transmission);
    t.method("Bunch6d_info_get_bunch_info", overloads(
        candidate("Bunch6d_info::get_bunch_info(char const *) const",
                  [](const Bunch6d_info &i, const char *format) { return i.get_bunch_info(format); }),
        candidate("Bunch6d_info::get_bunch_info() const", [](const Bunch6d_info &i) { return i.get_bunch_info(); }))
            .any_count());

    t.plain_class<Bunch6d_twiss>("Bunch6d_twiss");
    t.constructor<Bunch6d_twiss>("new_Bunch6d_twiss", ctor<Bunch6d_twiss>());
    t.member("Bunch6d_twiss_emitt_x", &Bunch6d_twiss::emitt_x);
    t.member("Bunch6d_twiss_emitt_y", &Bunch6d_twiss::emitt_y);
    t.member("Bunch6d_twiss_emitt_z", &Bunch6d_twiss::emitt_z);
    t.member("Bunch6d_twiss_alpha_x", &Bunch6d_twiss::alpha_x);
    t.member("Bunch6d_twiss_alpha_y", &Bunch6d_twiss::alpha_y);
    t.member("Bunch6d_twiss_alpha_z", &Bunch6d_twiss::alpha_z);
    t.member("Bunch6d_twiss_beta_x", &Bunch6d_twiss::beta_x);
    t.member("Bunch6d_twiss_beta_y", &Bunch6d_twiss::beta_y);
    t.member("Bunch6d_twiss_beta_z", &Bunch6d_twiss::beta_z);
    t.member("Bunch6d_twiss_sigma_t", &Bunch6d_twiss::sigma_t);
    t.member("Bunch6d_twiss_sigma_pt", &Bunch6d_twiss::sigma_pt);
    t.member("Bunch6d_twiss_disp_x", &Bunch6d_twiss::disp_x);
    t.member("Bunch6d_twiss_disp_px", &Bunch6d_twiss::disp_px);
    t.member("Bunch6d_twiss_disp_y", &Bunch6d_twiss::disp_y);
    t.member("Bunch6d_twiss_disp_py", &Bunch6d_twiss::disp_py);
    t.member("Bunch6d_twiss_disp_z", &Bunch6d_twiss::disp_z);
}
