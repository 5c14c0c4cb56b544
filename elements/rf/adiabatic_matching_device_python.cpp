/*
 * Publishes the matching device to Python by filling a function table with its constructors, its
 * accessors and the texts that describe their arguments. Constructors are told apart by signature
 * strings, methods by their registered names, and the argument texts at the end use those same
 * strings as keys, so a rename has to be made in both places.
 */
#include "elements/element_python.hpp"
#include "elements/rf/adiabatic_matching_device.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_adiabatic_matching_device_functions(FunctionTable &t) {
    using AMD = AdiabaticMatchingDevice;
    using D = double;
    // StaticFields is a C++ base too but is not named here; its accessors are registered below
    // under this class's own name.
    t.shared_class<AMD>("AdiabaticMatchingDevice").bases<GenericField>();
    register_element_class<AMD>(3);
    t.constructor<AMD>("new_AdiabaticMatchingDevice", overloads( // m, T, 1/m
        candidate("AdiabaticMatchingDevice::AdiabaticMatchingDevice(double,double,double)", ctor<AMD, D, D, D>()),
        candidate("AdiabaticMatchingDevice::AdiabaticMatchingDevice(double,double)", ctor<AMD, D, D>()),
        candidate("AdiabaticMatchingDevice::AdiabaticMatchingDevice(double)", ctor<AMD, D>()),
        candidate("AdiabaticMatchingDevice::AdiabaticMatchingDevice()", ctor<AMD>())));
    t.method("AdiabaticMatchingDevice_set_B0", &AMD::set_B0); // T
    t.method("AdiabaticMatchingDevice_get_B0", &AMD::get_B0);
    t.method("AdiabaticMatchingDevice_set_mu", &AMD::set_mu); // 1/m
    t.method("AdiabaticMatchingDevice_get_mu", &AMD::get_mu);
    t.method("AdiabaticMatchingDevice_set_entrance_aperture", &AMD::set_entrance_aperture); // m
    // The member holds mm and the accessors convert, so the default of -1 mm reads back as -0.001
    // m. One negative radius is enough to switch the whole cone off.
    t.method("AdiabaticMatchingDevice_get_entrance_aperture", &AMD::get_entrance_aperture);
    t.method("AdiabaticMatchingDevice_set_exit_aperture", &AMD::set_exit_aperture); // m
    t.method("AdiabaticMatchingDevice_get_exit_aperture", &AMD::get_exit_aperture);
    // The lambda supplies the class name that the shared setter takes as its fourth argument, so
    // Python passes only the three components.
    t.method("AdiabaticMatchingDevice_set_static_Efield", [](AMD &a, D Ex, D Ey, D Ez) { a.set_static_Efield(Ex, Ey, Ez, "AdiabaticMatchingDevice"); }); // V/m
    t.method("AdiabaticMatchingDevice_get_static_Efield", [](const AMD &a) { return a.get_static_Efield(); });
    t.method("AdiabaticMatchingDevice_set_static_Bfield", [](AMD &a, D Bx, D By, D Bz) { a.set_static_Bfield(Bx, By, Bz, "AdiabaticMatchingDevice"); }); // T
    t.method("AdiabaticMatchingDevice_get_static_Bfield", [](const AMD &a) { return a.get_static_Bfield(); });
    // Shared by the constructor and setter entries, so that both state the same unit and range.
    const std::string B0 = "B0 [T; finite]", mu = "mu [1/m; finite]";
    t.argument_names({
        {"AdiabaticMatchingDevice::AdiabaticMatchingDevice(double,double,double)", "L [m; finite], " + B0 + ", " + mu},
        {"AdiabaticMatchingDevice::AdiabaticMatchingDevice(double,double)", "L [m; finite], " + B0},
        {"AdiabaticMatchingDevice::AdiabaticMatchingDevice(double)", "L [m; finite]"},
        {"AdiabaticMatchingDevice_set_B0", B0},
        {"AdiabaticMatchingDevice_set_mu", mu},
        {"AdiabaticMatchingDevice_set_entrance_aperture", "R [m; a number; below 0: no cone]"},
        {"AdiabaticMatchingDevice_set_exit_aperture", "R [m; a number; below 0: no cone]"},
        {"AdiabaticMatchingDevice_set_static_Efield", argument_texts::static_E},
        {"AdiabaticMatchingDevice_set_static_Bfield", argument_texts::static_B},
    });
}
