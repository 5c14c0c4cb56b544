/*
 * Registers the linear and the cubic Wakefield_1d with the Python function table. Both go through
 * one template, which first builds the prototype and function names as strings, then binds
 * constructors and methods under them, and last attaches argument texts and notes by the same
 * strings. A text finds its function through that shared string, so names are built once and
 * referred to by index.
 */
#include <string>
#include <valarray>

#include "collective_effects/wakefield_1d.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

namespace {

// The functions of one instance; `name` is its Python class, `cpp` its C++ name.
template <class Table> void add_instance(FunctionTable &t, const std::string &name, const std::string &cpp) {
    using W = Wakefield_1d<Table>;
    using Forces = std::valarray<MatrixNd>;
    // The table copies every name and prototype.
    const std::string ctor_name = "new_" + name, scope = cpp + "::";
    // The index ties a prototype to its candidate and its argument text below: 0 to 5 are
    // constructors, 6 and 7 take a beam, 8 and 9 a Bunch6d, 10 a Bunch6dT. Inserting an entry
    // means renumbering the uses after it.
    const std::string p[] = {
        scope + "Wakefield_1d(Mesh1d const &,Mesh1d const &,double,size_t)",
        scope + "Wakefield_1d(Mesh1d const &,Mesh1d const &,double)",
        scope + "Wakefield_1d(Mesh1d const &,double,size_t)",
        scope + "Wakefield_1d(Mesh1d const &,double)",
        scope + "Wakefield_1d(size_t)",
        scope + "Wakefield_1d()",
        scope + "compute_force(std::valarray< MatrixNd > &,Beam const &,double,double,ParticleSelector const &)",
        scope + "compute_force(std::valarray< MatrixNd > &,Beam const &,double,double)",
        scope + "compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
        scope + "compute_force(MatrixNd &,Bunch6d const &,double,double)",
        scope + "compute_force(MatrixNd &,Bunch6dT const &,double)",
    };
    const std::string f[] = {name + "_set_hz", name + "_get_hz", name + "_w_long", name + "_w_transv",
                                    name + "_set_nbins", name + "_compute_force"};
    // The word template is required here because the type of the call before it depends on Table.
    t.shared_class<W>(name.c_str(), cpp.c_str()).template bases<CollectiveEffect>();
    // The C++ default of nbins does not carry over to a list of constructor types, so the shorter
    // forms are candidates of their own. p[1] and p[2] both take three arguments and differ in the
    // types of the last two; p[2] is the one marked tried_first.
    t.constructor<W>(ctor_name.c_str(), overloads(
        candidate(p[0].c_str(), ctor<W, const Mesh1d &, const Mesh1d &, double, size_t>()),
        candidate(p[1].c_str(), ctor<W, const Mesh1d &, const Mesh1d &, double>()),
        candidate(p[2].c_str(), ctor<W, const Mesh1d &, double, size_t>()).tried_first(),
        candidate(p[3].c_str(), ctor<W, const Mesh1d &, double>()),
        candidate(p[4].c_str(), ctor<W, size_t>()),
        candidate(p[5].c_str(), ctor<W>())));
    t.method(f[0].c_str(), &W::set_hz); // m
    t.method(f[1].c_str(), &W::get_hz);
    t.method(f[2].c_str(), &W::w_long);   // z m -> V/pC/m
    t.method(f[3].c_str(), &W::w_transv); // z m -> V/pC/m/mm
    // A count that is too large raises nothing: set_nbins prints a message and keeps the old
    // count. An accepted one is rounded up, so after 100 get_nbins() in C++ returns 127.
    t.method(f[4].c_str(), &W::set_nbins);
    // Through the virtual table, as the step driver calls it.
    t.method(f[5].c_str(), overloads(
        candidate(p[6].c_str(), [](W &w, Forces &F, const Beam &b, double S, double dS, const ParticleSelector &sel) {
            // The cast makes overload resolution use the signatures of the base. The forces are
            // written into F; the returned Beam holds a bunch only when b has exactly one.
            return static_cast<CollectiveEffect &>(w).compute_force(F, b, S, dS, sel);
        }),
        candidate(p[7].c_str(), [](W &w, Forces &F, const Beam &b, double S, double dS) {
            // The selector is spelled out because default arguments come from the static type,
            // here the base, and not from the override.
            return static_cast<CollectiveEffect &>(w).compute_force(F, b, S, dS, ParticleSelector());
        }),
        candidate(p[8].c_str(), [](W &w, MatrixNd &F, const Bunch6d &b, double S, double dS, const ParticleSelector &sel) {
            return static_cast<CollectiveEffect &>(w).compute_force(F, b, S, dS, sel);
        }),
        candidate(p[9].c_str(), [](W &w, MatrixNd &F, const Bunch6d &b, double S, double dS) {
            // This form and p[7] both take four arguments, so only the types of F and b tell them
            // apart.
            return static_cast<CollectiveEffect &>(w).compute_force(F, b, S, dS, ParticleSelector());
        }).tried_first(),
        candidate(p[10].c_str(), [](W &w, MatrixNd &F, const Bunch6dT &b, double dt) {
            // The only form with three arguments: time coordinates have one step, dt, in place of
            // S and dS.
            return static_cast<CollectiveEffect &>(w).compute_force(F, b, dt, ParticleSelector());
        })));
    // Both tables share the step hz: node i is the wake i hz behind the source.
    const std::string Wt = "W_transv [V/pC/m/mm, node i: i hz behind the source; finite], ",
                      Wl = "W_long [V/pC/m, node i: i hz behind the source; finite], ",
                      step = "hz [m, node step of the tables; finite, above 0]";
    using namespace argument_texts;
    // The text repeats the default of the constructors in the header, so the two have to change
    // together.
    const std::string nbins = ", " + bin_count("63");
    // p[5] and f[1] have no entry because they take no arguments.
    t.argument_names({{p[0], Wt + Wl + step + nbins}, {p[1], Wt + Wl + step}, {p[2], Wt + step + nbins},
                      {p[3], Wt + step}, {p[4], bin_count()}, {f[0], step},
                      {f[2], "z [m]", "W_long [V/pC/m]"},
                      {f[3], "z [m]", "W_transv [V/pC/m/mm]"}, {f[4], bin_count()},
                      {p[6], beam_forces + over_dS + with_selector}, {p[7], beam_forces + over_dS},
                      {p[8], bunch_force + over_dS + with_selector}, {p[9], bunch_force + over_dS},
                      {p[10], bunch_force + over_dt}});
    // The promise that a bad step changes nothing holds because set_hz checks the value before it
    // assigns it.
    t.notes({{ctor_name, "Node i of each table holds the wake i hz behind the source particle; the\n"
                         "wake is 0 ahead of the source and beyond a table's last node. The forms\n"
                         "without tables make an effect whose wakes are 0. A table value that is not\n"
                         "finite, or a step hz that is not finite and above 0, raises ValueError."},
             {f[0], "A step hz that is not finite and above 0 raises ValueError and changes\nnothing."}});
}

} // namespace

// The Python names equal the class_name of each instance, so a refusal names the class the user
// called.
void add_wakefield_1d_functions(FunctionTable &t) {
    add_instance<Mesh1d_LINT>(t, "Wakefield_1d", "Wakefield_1d< Mesh1d_LINT >");
    add_instance<Mesh1d_CINT>(t, "Wakefield_1d_CINT", "Wakefield_1d< Mesh1d_CINT >");
}
