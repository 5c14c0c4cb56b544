/*
 * Enters Screen in the Python function table: its class and base, its constructor, setters and
 * getters, and the texts that describe them. The setters take full sizes, which Screen halves and
 * compares with absolute values, so a width of 10 keeps x from -5 to 5 mm.
 */
#include "elements/element_python.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"
#include "tracking/screen.hpp"

using namespace hvxpy;

void add_screen_functions(FunctionTable &t) {
    t.shared_class<Screen>("Screen").bases<TimeDependent_Field>();
    register_element_class<Screen>(5);
    t.constructor<Screen>("new_Screen", ctor<Screen>());
    t.method("Screen_set_width", &Screen::set_width);             // mm
    t.method("Screen_set_height", &Screen::set_height);           // mm
    t.method("Screen_set_time_window", &Screen::set_time_window); // mm/c
    // Returns by value: the first recorded bunch, or a default Bunch6d while the record holds
    // none, so a later track does not change a bunch already fetched.
    t.method("Screen_get_bunch", &Screen::get_bunch);
    // A view of the screen's own record that keeps the screen alive.
    t.method("Screen_get_beam", &Screen::get_beam);
    t.argument_names({
        {"Screen_set_width", "width [mm, a number; inf: no limit; below 0: records nothing]"},
        {"Screen_set_height", "height [mm, a number; inf: no limit; below 0: records nothing]"},
        {"Screen_set_time_window", "window [mm/c, a number; inf: no limit; below 0: records nothing]"},
        {"Screen_get_bunch", "", "bunch [recorded by the last tracking]"},
        {"Screen_get_beam", "", "beam [recorded by the last tracking]"},
        {"new_Screen", ""},
    });
    t.notes({{"new_Screen", "A thin screen that records the beam reaching it (get_bunch, get_beam);\n"
                            "set_width, set_height and set_time_window limit what it records, which\n"
                            "nothing limits at first."}});
}
