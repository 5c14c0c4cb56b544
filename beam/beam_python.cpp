/*
 * Registers the train class with the Python function table: constructors, container access,
 * append, assignment and files, then the argument texts and notes for them. Bunches handed to
 * Python are described by their index in the beam, and the items function turns that index into an
 * address. The texts are tied to the functions by name alone, so a renamed function or signature
 * needs its text renamed too.
 */
#include "beam/beam.hpp"
#include "python/item_list.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_beam_functions(FunctionTable &t) {
    t.plain_class<Beam>("Beam");
    // Gives null for an index past the end, as when the beam has become shorter since the item was
    // made. An address kept instead of an index could dangle, because an append may move the
    // vector's storage.
    t.items<Beam, Bunch6d>([](Beam &b, size_t i) { return i < b.size() ? &b[i] : nullptr; });
    // These signature strings appear again as keys in argument_names below; the two must stay
    // identical.
    t.constructor<Beam>("new_Beam", overloads(
        candidate("Beam::Beam(Bunch6d const &)", ctor<Beam, const Bunch6d &>()),
        candidate("Beam::Beam(size_t,Bunch6d const &,double)", ctor<Beam, size_t, const Bunch6d &, double>()),
        candidate("Beam::Beam()", ctor<Beam>())));
    t.method("Beam_size", &Beam::size);
    t.method("Beam___len__", [](Beam &b) { return int(b.size()); });
    t.method("Beam___iter__", [](Beam &b) { return AllItems<Beam, Bunch6d>{b.size()}; });
    t.method("Beam___getitem__", [](Beam &b, int i) {
        if (i < 0 || size_t(i) >= b.size()) {
            // The Python error is set before the C++ throw, which then only has to unwind to the
            // caller.
            PyErr_SetString(PyExc_IndexError, "Index out of range");
            throw python_error_already_set{};
        }
        return Item<Beam, Bunch6d>{size_t(i)};
    });
    // The form with a gap takes its bunch by value because append shifts it in time; the caller's
    // own bunch keeps its times.
    t.method("Beam_append", overloads(
        candidate("Beam::append(Bunch6d,double)", [](Beam &b, Bunch6d bunch, double dt) { b.append(std::move(bunch), dt); }),
        candidate("Beam::append(size_t,Bunch6d const &,double)",
                  [](Beam &b, size_t n, const Bunch6d &bunch, double dt) { b.append(n, bunch, dt); }),
        candidate("Beam::append(Bunch6d const &)", [](Beam &b, const Bunch6d &bunch) { b.append(bunch); })));
    t.method("Beam___assign__", [](Beam &b, const Bunch6d &bunch) -> Beam & { return b = bunch; });
    t.method("Beam_save", [](const Beam &b, CFileName filename) { return b.save(filename); });
    t.method("Beam_load", [](Beam &b, CFileName filename) { return b.load(filename); });

    // Centroids over the alive particles.
    const std::string train_gap = "dt [mm/c: each centroid after the one before; finite]";
    t.argument_names({
        {"Beam_size", "", "n [bunches]"},
        {"Beam::Beam(Bunch6d const &)", "bunch [copied: a beam of one bunch]"},
        {"Beam::Beam(size_t,Bunch6d const &,double)", "n [copies of bunch, a train], bunch, " + train_gap},
        {"Beam::append(Bunch6d,double)", "bunch, dt [mm/c: its centroid after the last bunch's; finite]"},
        {"Beam::append(size_t,Bunch6d const &,double)", "n [copies of bunch, a train], bunch, " + train_gap},
        {"Beam::append(Bunch6d const &)", "bunch [copied as it is]"},
        {"Beam___len__", "", "n [bunches]"},
        {"Beam___iter__", "", "[each bunch, referring into the beam]"},
        {"Beam___getitem__", "i [0 to len - 1]", "bunch [refers into the beam]"},
        {"Beam___assign__", "bunch [copied: the beam's only bunch]", "beam [this one]"},
    });
    t.notes({{"Beam___getitem__", "A negative index does not count from the end: any index outside 0 to\n"
                                  "len - 1 raises IndexError."}});
    name_own_file_functions(t, "Beam", "the number of bunches, then each bunch as Bunch6d.save writes it");
}
