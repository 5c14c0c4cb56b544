/*
 * Registers the sector bend, its constructor forms, setters and getters, and the rectangular-bend
 * factory in a function table for Python. The strings given at registration return further down as
 * keys, first for the argument texts and then for the notes, so a renamed entry has to change in
 * each place. Several setters rewrite more than one member, so the order in which a user calls
 * them matters.
 */
#include "elements/element_python.hpp"
#include "elements/magnets/sbend.hpp"
#include "python/registration.hpp"

using namespace hvxpy;

void add_sbend_functions(FunctionTable &t) {
    t.shared_class<SBend>("SBend").bases<Element>();
    register_element_class<SBend>(20);
    // Two arguments match no form: the bend needs its angle and rigidity together.
    t.constructor<SBend>("new_SBend", overloads(
        candidate("SBend::SBend(double,double,double,double,double)", ctor<SBend, double, double, double, double, double>()),
        candidate("SBend::SBend(double,double,double,double)", ctor<SBend, double, double, double, double>()),
        candidate("SBend::SBend(double,double,double)", ctor<SBend, double, double, double>()),
        candidate("SBend::SBend(double)", ctor<SBend, double>()),
        candidate("SBend::SBend()", ctor<SBend>())));
    // A lambda per argument count, since default arguments are not part of a function pointer's
    // type. Faces left out count as 0 from the rectangle, so an angle of 0.1 gives an SBend with
    // E1 = E2 = 0.05.
    t.function("RBend", overloads(
        candidate("RBend(double,double,double,double,double)",
                  [](double L, double a, double PQ, double E1, double E2) { return RBend(L, a, PQ, E1, E2); }),
        candidate("RBend(double,double,double,double)",
                  [](double L, double a, double PQ, double E1) { return RBend(L, a, PQ, E1); }),
        candidate("RBend(double,double,double)", [](double L, double a, double PQ) { return RBend(L, a, PQ); })));
    // Changes the length alone; angle, h and K0 keep their values until set_angle derives h and K0
    // from the new length.
    t.method("SBend_set_length", &SBend::set_length); // m
    // Overwrites h and K0 with angle / length: 0.1 rad over 2 m gives 0.05 for both. At length 0
    // both become 0 and the angle itself drives the thin kick.
    t.method("SBend_set_angle", &SBend::set_angle);   // rad
    t.method("SBend_set_angled", &SBend::set_angled); // deg
    t.method("SBend_set_h", &SBend::set_h);           // 1/m
    // Rewrites the angle as K0 times length but leaves h. With h = 0.05, a K0 of 0.06 leaves a
    // curvature of -0.01 for a particle at the reference rigidity.
    t.method("SBend_set_K0", &SBend::set_K0);         // 1/m
    t.method("SBend_set_K1", &SBend::set_K1);         // 1/m^2
    // The setter to use at length 0, where set_K1 would store K1L = 0.
    t.method("SBend_set_K1L", &SBend::set_K1L);       // 1/m
    // Needs the rigidity set first: 10 T/m at 2997.92458 MeV/c gives K1 = 1.
    t.method("SBend_set_gradient", &SBend::set_gradient); // T/m
    // Sets K0 and h together, then the angle from the length, so it replaces an earlier set_h.
    t.method("SBend_set_Bfield", &SBend::set_Bfield);     // T
    // Writes the same member as set_P_over_Q; K0 and K1 stay, so the field and gradient read back
    // scale with it.
    t.method("SBend_set_Brho", &SBend::set_Brho);         // T m
    t.method("SBend_set_P_over_Q", &SBend::set_P_over_Q); // MeV/c
    t.method("SBend_set_E1", &SBend::set_E1);   // rad
    t.method("SBend_set_E2", &SBend::set_E2);   // rad
    t.method("SBend_set_E1d", &SBend::set_E1d); // deg
    t.method("SBend_set_E2d", &SBend::set_E2d); // deg
    // Acts only as a product with fint; if either is 0, the vertical face kick has no fringe
    // correction.
    t.method("SBend_set_hgap", &SBend::set_hgap); // m
    t.method("SBend_set_fint", &SBend::set_fint);
    t.method("SBend_get_angle", &SBend::get_angle);
    t.method("SBend_get_angled", &SBend::get_angled);
    t.method("SBend_get_h", &SBend::get_h);
    t.method("SBend_get_K0", &SBend::get_K0);
    t.method("SBend_get_K1", &SBend::get_K1);
    t.method("SBend_get_K1L", &SBend::get_K1L);
    // Computed from K1 and the present rigidity, hence NaN while that is NaN.
    t.method("SBend_get_gradient", &SBend::get_gradient);
    t.method("SBend_get_Bfield", &SBend::get_Bfield);
    t.method("SBend_get_Brho", &SBend::get_Brho);
    t.method("SBend_get_P_over_Q", &SBend::get_P_over_Q);
    t.method("SBend_get_E1", &SBend::get_E1);
    t.method("SBend_get_E2", &SBend::get_E2);
    t.method("SBend_get_E1d", &SBend::get_E1d);
    t.method("SBend_get_E2d", &SBend::get_E2d);
    // the bend's forms, SBend's and RBend's alike
    const std::string bend = "L [m], angle [rad], P/Q [MeV/c]", E1 = bend + ", E1 [rad]", E2 = E1 + ", E2 [rad]";
    t.argument_names({
        {"SBend::SBend(double,double,double,double,double)", E2},
        {"SBend::SBend(double,double,double,double)", E1},
        {"SBend::SBend(double,double,double)", bend},
        {"SBend::SBend(double)", "L [m]"},
        {"RBend(double,double,double,double,double)", E2},
        {"RBend(double,double,double,double)", E1},
        {"RBend(double,double,double)", bend},
        {"SBend_set_length", "L [m]"},
        {"SBend_set_angle", "angle [rad]"},
        {"SBend_set_angled", "angle [deg]"},
        {"SBend_set_h", "h [1/m]"},
        {"SBend_set_K0", "K0 [1/m]"},
        {"SBend_set_K1", "K1 [1/m^2]"},
        {"SBend_set_K1L", "K1L [1/m]"},
        {"SBend_set_gradient", "gradient [T/m]"},
        {"SBend_set_Bfield", "B [T]"},
        {"SBend_set_Brho", "Brho [T m]"},
        {"SBend_set_P_over_Q", "P/Q [MeV/c]"},
        {"SBend_set_E1", "E1 [rad]"},
        {"SBend_set_E2", "E2 [rad]"},
        {"SBend_set_E1d", "E1 [deg]"},
        {"SBend_set_E2d", "E2 [deg]"},
        {"SBend_set_hgap", "hgap [m]"},
        {"SBend_set_fint", "fint [fringe-field integral of both pole faces, dimensionless; with hgap it "
                           "corrects their vertical kick]"},
    });
    using namespace argument_texts;
    // Only the two setters that divide by the rigidity carry this extra condition.
    const std::string field = finite_value + " P/Q must be finite and other than 0.";
    t.notes({{"new_SBend", finite_parameters + "\n" + rigidity_from_beam},
             {"RBend", "A rectangular bend: L is the straight length, the chord of its arc, and\n"
                       "E1, E2 are measured from the rectangle's faces. Returns the equivalent\n"
                       "SBend, whose length is the arc: RBend(1, 0.1, 1000).get_length() is\n"
                       "1.000417.\n" + finite_parameters + "\n" + rigidity_from_beam},
             {"SBend_set_length", finite_value}, {"SBend_set_angle", finite_value},
             {"SBend_set_angled", finite_value}, {"SBend_set_h", finite_value},
             {"SBend_set_K0", finite_value}, {"SBend_set_K1", finite_value},
             {"SBend_set_K1L", finite_value}, {"SBend_set_gradient", field},
             {"SBend_set_Bfield", field}, {"SBend_set_Brho", finite_value + "\n" + rigidity_from_beam},
             {"SBend_set_P_over_Q", finite_value + "\n" + rigidity_from_beam},
             {"SBend_set_E1", finite_value}, {"SBend_set_E2", finite_value},
             {"SBend_set_E1d", finite_value}, {"SBend_set_E2d", finite_value},
             {"SBend_set_hgap", finite_value}, {"SBend_set_fint", finite_value}});
}
