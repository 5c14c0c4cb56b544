/*
 * Exposes the particle class to Python by filling a function table with its constructors,
 * coordinates, physical quantities and loss state, then attaching text that gives the units and
 * accepted values of arguments and results. Registration comes first; the text is tied to it by
 * string keys alone, so a renamed entry needs the same change in its key. Quantities are described
 * through a second function that takes the class name as a prefix, which lets one list serve more
 * than one class. Both functions only write to the table they are given and keep no state of their
 * own.
 */
#include <array>

#include "beam/checked_member_python.hpp"
#include "beam/particle.hpp"
#include "beam/particle_domains.hpp"
#include "beam/particle_selector.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_particle_functions(FunctionTable &t) {
    t.plain_class<Particle>("Particle");
    t.opaque<ParticleSelector>("ParticleSelector");
    // The no-argument form and the six-number form share one name. The signature text of the
    // second is also its key in the argument names below, so the two strings must stay identical.
    t.constructor<Particle>("new_Particle", overloads(
        candidate("Particle::Particle()", ctor<Particle>()),
        candidate("Particle::Particle(double,double,double,double,double,double)",
                  particle_from_six<Particle>("Particle", Particle::coordinate_domains))));
    // The members stand in the same order as the six constructor arguments: x, xp, y, yp, t, Pc.
    particle_setters<Particle>(t, "Particle", {&Particle::x, &Particle::xp, &Particle::y, &Particle::yp,
                                               &Particle::t, &Particle::Pc});
    t.member("Particle_S_lost", &Particle::S_lost); // NaN: alive; a number: where it was lost
    t.method("Particle_is_valid", &Particle::is_valid);
    t.method("Particle_get_Pc", &Particle::get_Pc);
    t.method("Particle_get_Pc_sqr", &Particle::get_Pc_sqr);
    t.method("Particle_get_total_energy", &Particle::get_total_energy);
    t.method("Particle_get_total_energy_sqr", &Particle::get_total_energy_sqr);
    t.method("Particle_get_kinetic_energy", &Particle::get_kinetic_energy);
    t.method("Particle_get_beta", &Particle::get_beta);
    t.method("Particle_get_beta_sqr", &Particle::get_beta_sqr);
    t.method("Particle_get_gamma", &Particle::get_gamma);
    t.method("Particle_get_gamma_sqr", &Particle::get_gamma_sqr);
    // The third component is the fixed 1000 that puts the slopes in mrad: xp = 2 and yp = 0 give
    // [2, 0, 1000], a slope of 0.002 in x.
    t.method("Particle_get_xp_yp_zp", &Particle::get_xp_yp_zp);
    t.method("Particle_get_Vx_Vy_Vz", &Particle::get_Vx_Vy_Vz);
    t.method("Particle_get_Px_Py_Pz", &Particle::get_Px_Py_Pz);
    t.method("Particle_get_Sx_Sy_Sz", &Particle::get_Sx_Sy_Sz);
    t.method("Particle_get_four_momentum", &Particle::get_four_momentum);
    t.method("Particle_get_four_velocity", &Particle::get_four_velocity);
    t.method("Particle_get_id", &Particle::get_id);
    t.method("Particle_get_pdg_id", &Particle::get_pdg_id);
    // These four divide by a reference momentum that the caller passes, so P0 must be finite and
    // not 0. With P = 101 and P0 = 100 MeV/c, delta is 0.01 and delta_plus_1 is 1.01.
    t.method("Particle_get_delta", relative_to_P0("Particle", &Particle::get_delta));
    t.method("Particle_get_delta_plus_1", relative_to_P0("Particle", &Particle::get_delta_plus_1));
    t.method("Particle_get_pt", relative_to_P0("Particle", &Particle::get_pt));
    t.method("Particle_get_px_py_pz", relative_to_P0("Particle", &Particle::get_px_py_pz));
    t.method("Particle_lost_at", &Particle::lost_at);
    t.method("Particle_set_id", &Particle::set_id);
    t.method("Particle_set_pdg_id", &Particle::set_pdg_id);

    t.argument_names({
        {"Particle::Particle(double,double,double,double,double,double)",
         "x [mm; finite], xp [mrad; finite], y [mm; finite], yp [mrad; finite], t [mm/c; finite], "
         "Pc [MeV/c; finite]"},
        {"Particle_mass_set", "mass [MeV/c^2; finite, not below 0]"},
        {"Particle_Q_set", "Q [e; finite]"},
        {"Particle_x_set", "x [mm; finite]"},
        {"Particle_xp_set", "xp [mrad; finite]"},
        {"Particle_y_set", "y [mm; finite]"},
        {"Particle_yp_set", "yp [mrad; finite]"},
        {"Particle_t_set", "t [mm/c; finite]"},
        {"Particle_Pc_set", "Pc [MeV/c; finite]"},
        {"Particle_S_lost_set", "S_lost [m; NaN: alive, a number: lost there]"},
        {"Particle_lifetime_set", "lifetime [mm/c; a number; 0 or below: decayed, inf: stable]"},
        {"Particle_lost_at", "S [m]"},
    });
    // The prefix has to equal the one used in the registrations above, or the keys built from it
    // would name other entries.
    name_particle_quantities(t, "Particle");
}

void name_particle_quantities(FunctionTable &t, const std::string &cls) {
    // Each row holds a name without its class prefix, the argument text and the result text. An
    // empty string fills the place of whichever text a row does not have.
    const std::vector<std::array<const char *, 3>> names = {
        {"get_Pc", "", "Pc [MeV/c]"},
        {"get_Pc_sqr", "", "Pc^2 [(MeV/c)^2]"},
        {"get_total_energy", "", "E [MeV]"},
        {"get_total_energy_sqr", "", "E^2 [MeV^2]"},
        {"get_kinetic_energy", "", "K [MeV]"},
        {"get_beta", "", "beta [1]"},
        {"get_beta_sqr", "", "beta^2 [1]"},
        {"get_gamma", "", "gamma [1]"},
        {"get_gamma_sqr", "", "gamma^2 [1]"},
        {"get_xp_yp_zp", "", "[3: xp mrad, yp mrad, 1000]"},
        {"get_Vx_Vy_Vz", "", "[3: Vx, Vy, Vz c]"},
        {"get_Px_Py_Pz", "", "[3: Px, Py, Pz MeV/c]"},
        {"get_Sx_Sy_Sz", "", "[3: Sx, Sy, Sz, unit spin]"},
        {"get_four_momentum", "", "[4: E MeV, Px, Py, Pz MeV/c]"},
        {"get_four_velocity", "", "[4: gamma, gamma Vx, gamma Vy, gamma Vz c]"},
        {"get_id", "", "id"},
        {"get_pdg_id", "", "pdg_id (particle-data-group code)"},
        {"get_delta", "P0 [MeV/c; finite, other than 0]", "(P - P0) / P0 [1]"},
        {"get_delta_plus_1", "P0 [MeV/c; finite, other than 0]", "P / P0 [1]"},
        {"get_pt", "P0 [MeV/c; finite, other than 0]", "(E - E0) / P0 [‰]"},
        {"get_px_py_pz", "P0 [MeV/c; finite, other than 0]", "[3: 1000 Px / P0, 1000 Py / P0, 1000 Pz / P0]"},
        {"is_valid", "", "alive [bool]"},
        {"set_id", "id [signed 32-bit; a bunch numbers its rows 0, 1, ...]", ""},
        {"set_pdg_id", "pdg_id [particle-data-group code: 11 electron, 2212 proton, ...]", ""},
        {"N_set", "N [real particles per macro-particle; finite, not below 0]", ""},
        {"Sx_set", "Sx [unit spin; finite]", ""},
        {"Sy_set", "Sy [unit spin; finite]", ""},
        {"Sz_set", "Sz [unit spin; finite]", ""},
        {"anomalous_magnetic_moment_set", "a [1; finite; NaN: no spin tracking]", ""},
    };
    std::vector<ArgumentNames> table;
    // Joins prefix and name with an underscore: "Particle" and "get_Pc" become "Particle_get_Pc",
    // the name under which the method was registered.
    for (const auto &[name, arguments, result] : names)
        table.push_back({cls + "_" + name, arguments, result});
    t.argument_names(table);
}
