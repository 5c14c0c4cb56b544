#ifndef HALVEX_BEAM_BUNCH6D_INFO_HPP
#define HALVEX_BEAM_BUNCH6D_INFO_HPP

#include <cstddef>
#include <vector>

// Statistics of the selected particles of a Bunch6d; all zero by default.
struct Bunch6d_info {
    double S = 0.0;
    double mean_x = 0.0, mean_y = 0.0, mean_t = 0.0, mean_xp = 0.0, mean_yp = 0.0;
    double mean_Px = 0.0, mean_Py = 0.0, mean_Pz = 0.0, mean_P = 0.0, mean_K = 0.0, mean_E = 0.0;
    double mean_Sx = 0.0, mean_Sy = 0.0, mean_Sz = 0.0;
    double sigma_x = 0.0, sigma_y = 0.0, sigma_t = 0.0;
    double sigma_px = 0.0, sigma_py = 0.0, sigma_pt = 0.0, sigma_E = 0.0, sigma_P = 0.0;
    double emitt_x = 0.0, emitt_y = 0.0, emitt_z = 0.0, emitt_4d = 0.0, emitt_6d = 0.0;
    double alpha_x = 0.0, alpha_y = 0.0, alpha_z = 0.0;
    double beta_x = 0.0, beta_y = 0.0, beta_z = 0.0;
    double disp_x = 0.0, disp_y = 0.0, disp_z = 0.0, disp_px = 0.0, disp_py = 0.0;
    double rmax = 0.0, rmax90 = 0.0, rmax99 = 0.0, rmax99p9 = 0.0;
    double transmission = 0.0; // the population (sum of N) of the selected particles
    size_t particles = 0;       // selected particles read; with none every mean is 0, not a centroid

    // Fields in the order a format names them, e.g. "%S %mean_x %emitt_x".
    std::vector<double> get_bunch_info(const char *format) const;
    std::vector<double> get_bunch_info() const { return get_bunch_info("%S %mean_x %mean_y %emitt_x %emitt_y"); }
};

#endif
