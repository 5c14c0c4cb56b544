#ifndef HALVEX_BEAM_BUNCH6DT_TWISS_HPP
#define HALVEX_BEAM_BUNCH6DT_TWISS_HPP

// Twiss parameters, normalised emittances, spreads and dispersions from which
// a Bunch6dT is generated. Plain data, all zero by default; a type of its own,
// distinct from Bunch6d_twiss although the layouts match.
struct Bunch6dT_twiss {
    double emitt_x = 0.0, emitt_y = 0.0, emitt_z = 0.0;
    double alpha_x = 0.0, alpha_y = 0.0, alpha_z = 0.0;
    double beta_x = 0.0, beta_y = 0.0, beta_z = 0.0;
    double sigma_z = 0.0, sigma_pz = 0.0;
    double disp_x = 0.0, disp_px = 0.0, disp_y = 0.0, disp_py = 0.0, disp_z = 0.0;
};

#endif
