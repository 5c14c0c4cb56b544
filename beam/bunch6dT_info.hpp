#ifndef HALVEX_BEAM_BUNCH6DT_INFO_HPP
#define HALVEX_BEAM_BUNCH6DT_INFO_HPP

#include <vector>

// Statistics of the selected particles of a Bunch6dT; all zero by default.
struct Bunch6dT_info {
    double t = 0.0;
    double mean_X = 0.0, mean_Y = 0.0, mean_Z = 0.0;
    double mean_Px = 0.0, mean_Py = 0.0, mean_Pz = 0.0;
    double mean_K = 0.0, mean_E = 0.0;
    double mean_Sx = 0.0, mean_Sy = 0.0, mean_Sz = 0.0;
    double sigma_X = 0.0, sigma_Y = 0.0, sigma_Z = 0.0;
    double sigma_Px = 0.0, sigma_Py = 0.0, sigma_Pz = 0.0;
    double sigma_E = 0.0;
    double emitt_x = 0.0, emitt_y = 0.0, emitt_z = 0.0, emitt_4d = 0.0, emitt_6d = 0.0;
    double alpha_x = 0.0, alpha_y = 0.0, alpha_z = 0.0;
    double beta_x = 0.0, beta_y = 0.0, beta_z = 0.0;
    double disp_x = 0.0, disp_y = 0.0, disp_z = 0.0, disp_px = 0.0, disp_py = 0.0;
    double rmax = 0.0, rmax90 = 0.0, rmax99 = 0.0, rmax99p9 = 0.0;
    double transmission = 0.0; // the population (sum of N) of the selected particles

    // Fields in the order a format names them, e.g. "%t %mean_X %emitt_x".
    std::vector<double> get_bunch_info(const char *format) const;
    std::vector<double> get_bunch_info() const { return get_bunch_info("%t %mean_X %mean_Y %emitt_x %emitt_y"); }
};

#endif
