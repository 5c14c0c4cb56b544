#include "beam/bunch6d.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_bunch6d_file_functions(FunctionTable &t) {
    t.method("Bunch6d_save", &Bunch6d::save);
    t.method("Bunch6d_load", &Bunch6d::load);
    t.method("Bunch6d_save_as_sdds_file", overloads(
        candidate("Bunch6d::save_as_sdds_file(char const *,char const *) const", &Bunch6d::save_as_sdds_file),
        candidate("Bunch6d::save_as_sdds_file(char const *) const",
                  [](const Bunch6d &b, const char *filename) { return b.save_as_sdds_file(filename); })));
    t.method("Bunch6d_save_as_dst_file", &Bunch6d::save_as_dst_file);

    t.argument_names({
        {"Bunch6d_save", "filename"},
        {"Bunch6d_load", "filename"},
        {"Bunch6d::save_as_sdds_file(char const *,char const *) const", "filename, description"},
        {"Bunch6d::save_as_sdds_file(char const *) const", "filename"},
        {"Bunch6d_save_as_dst_file", "filename, frequency [MHz]"},
    });
}
