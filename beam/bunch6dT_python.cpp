/*
 * Exposes the time-coordinate classes (ParticleT, Bunch6dT, BeamT and the info and twiss records)
 * to Python. add_bunch6dT_functions fills a FunctionTable with functions named Class_method, and
 * then attaches notes, argument names and units to them. Most overloads are candidates that the
 * table chooses between, but the Bunch6dT constructor, append and set_polarization pick their form
 * by hand, through dispatch, take and overload_failure. Particles and bunches are handed out as
 * items that hold an index into their container, and C++ exceptions are translated into Python
 * errors before control returns to the interpreter.
 */
#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>

#include "beam/beam.hpp"
#include "beam/beamT.hpp"
#include "beam/bunch6d.hpp"
#include "beam/bunch6dT.hpp"
#include "beam/checked_member_python.hpp"
#include "beam/particle_domains.hpp"
#include "beam/generators/bunch6dT_generator.hpp"
#include "numerics/rotation.hpp"
#include "python/item_list.hpp"
#include "python/registration.hpp"
#include "python/table_exchange.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

namespace {

// Passed as S when Python gives just a Bunch6d; NaN asks the constructor for the bunch's own S.
const double nan_ = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------- hand dispatch

// Converts argument `position` (1-based) of `function`, raising its error.
template <class Converter> bool take(Converter &a, PyObject *o, const char *function, int position) {
    // A code of 0 means success. Any other code has already been raised as a Python error when
    // false is returned, so the caller has to leave its form at once, either with nullptr to
    // report that error as it is, or through overload_failure to add the list of prototypes.
    const int code = a.convert(o);
    if (code != 0)
        raise_argument_error(code, function, position, Converter::name());
    return code == 0;
}

// A pending TypeError extended by the overload text (other errors pass), or
// the overload text alone.
PyObject *overload_failure(const char *text) {
    // With no error pending, no form matched the arguments and the text becomes the error itself.
    // An error of another type, such as an exception raised while an argument was being converted,
    // keeps its type and message. The null result lets callers write the failure as a single
    // return statement.
    if (!PyErr_Occurred() || type_error_is_pending())
        raise_or_extend_type_error(text);
    return nullptr;
}

// Unpacks at most Max positional arguments and runs body(items, count); a
// failed unpacking ends in the overload failure, a C++ exception in its
// Python error.
template <size_t Max, class Body>
PyObject *dispatch(PyObject *args, const char *name, const char *overload_text, Body body) {
    // The try block encloses both the unpacking and the body, because no C++ exception may pass
    // through the interpreter's C code. It also catches the plain message texts that Bunch6dT
    // throws for matrices of the wrong shape.
    try {
        PyObject *o[Max];
        // The result is the number of items plus one, which keeps 0 free for failure: an empty
        // tuple gives 1 and the body then sees a count of 0, while three items give 4 and a count
        // of 3. Items of o beyond that count must not be read by the body.
        const Py_ssize_t unpacked = unpack_argument_tuple(args, name, 0, Max, o);
        if (!unpacked)
            return overload_failure(overload_text);
        return body(o, unpacked - 1);
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

// Python becomes the owner of the new object, so the callers in this part pass the result of new
// straight in and do not delete it.
template <class T> PyObject *owned(T *object) { return make_python_object_owned_raw(object, &type_info_of<T>()); }

// The overload failure text, prototypes in declaration order.
std::string overload_text(const char *function, std::initializer_list<const char *> prototypes) {
    // Each prototype gets a line of its own, indented by four spaces. The result serves as an
    // error message and, through the raw registrations further down, as the text that goes with
    // the function.
    std::string text = std::string("Wrong number or type of arguments for overloaded function '") + function +
                       "'.\n  Possible C/C++ prototypes are:\n";
    for (const char *p : prototypes)
        text += std::string("    ") + p + "\n";
    return text;
}

const char *new_Bunch6dT_overloads() {
    // Built on the first call and kept until the program ends, so the pointer returned by c_str()
    // stays valid for the function table and for later errors. The string must stay static: with a
    // local one the pointer would dangle.
    static const std::string text = overload_text(
        "new_Bunch6dT",
        {"Bunch6dT::Bunch6dT(size_t)", "Bunch6dT::Bunch6dT()",
         "Bunch6dT::Bunch6dT(double,double,double,MatrixNd const &)",
         "Bunch6dT::Bunch6dT(double,double,double,double,Bunch6dT_twiss,size_t,double)",
         "Bunch6dT::Bunch6dT(double,double,double,double,Bunch6dT_twiss,size_t)",
         "Bunch6dT::Bunch6dT(MatrixNd const &)", "Bunch6dT::Bunch6dT(Bunch6dT_Generator const &,size_t)",
         "Bunch6dT::Bunch6dT(Bunch6d const &,double,bool)", "Bunch6dT::Bunch6dT(Bunch6d const &,double)",
         "Bunch6dT::Bunch6dT(Bunch6d const &)", "Bunch6dT::Bunch6dT(Bunch6d const &,Frame const &,bool)",
         "Bunch6dT::Bunch6dT(Bunch6d const &,Frame const &)", "Bunch6dT::Bunch6dT(std::string const &)"});
    return text.c_str();
}

// The forms are tried in an order of their own within each argument count,
// while the overload text lists them in declaration order.
PyObject *new_Bunch6dT(PyObject *, PyObject *args) {
    const char *name = "new_Bunch6dT";
    // Seven items is the longest form, the twiss one with a cut. The number of items selects a
    // group of forms first, and the types of single items then decide within the group.
    return dispatch<7>(args, name, new_Bunch6dT_overloads(), [name](PyObject **o, Py_ssize_t n) -> PyObject * {
        if (n == 0)
            return owned(new Bunch6dT(size_t(0)));
        if (n == 1) {
            // One item is tried as a matrix, then as a Bunch6d, then as a particle count, and what
            // is left is taken as a file name. The tests come before the conversions so that a
            // form that does not apply leaves no error behind; once a test has passed, a failing
            // conversion ends the call and no later form is tried.
            if (arg<const MatrixNd &>::check(o[0])) {
                arg<const MatrixNd &> M;
                if (!take(M, o[0], name, 1))
                    return overload_failure(new_Bunch6dT_overloads());
                return owned(new Bunch6dT(M.get()));
            }
            if (arg<const Bunch6d &>::check(o[0])) {
                arg<const Bunch6d &> b;
                if (!take(b, o[0], name, 1))
                    return overload_failure(new_Bunch6dT_overloads());
                return owned(new Bunch6dT(b.get(), nan_, false));
            }
            if (arg<size_t>::check(o[0])) {
                arg<size_t> size;
                take(size, o[0], name, 1);
                return owned(new Bunch6dT(size.get()));
            }
            // No test precedes the file name, since it is the last possibility. An object of an
            // unsuitable type therefore fails in this conversion and gets the list of all
            // constructor forms with its error.
            arg<const FileName &> path;
            if (!take(path, o[0], name, 1))
                return overload_failure(new_Bunch6dT_overloads());
            return owned(new Bunch6dT(path.get()));
        }
        // Both items must pass their tests. A generator followed by something that is not a count
        // falls through to the Bunch6d forms below, and the error then speaks of the first
        // argument as those forms expect it.
        if (n == 2 && arg<const Bunch6dT_Generator &>::check(o[0]) && arg<size_t>::check(o[1])) {
            arg<const Bunch6dT_Generator &> generator;
            arg<size_t> count;
            if (!take(generator, o[0], name, 1) || !take(count, o[1], name, 2))
                return overload_failure(new_Bunch6dT_overloads());
            return owned(new Bunch6dT(generator.get(), count.get()));
        }
        // The second item decides between a frame and a position S, so this test has to come
        // before the numeric form, which accepts two or three items without looking at their types
        // first.
        if ((n == 2 || n == 3) && arg<const Frame &>::check(o[1])) {
            arg<const Bunch6d &> b;
            arg<const Frame &> F;
            arg<bool> latest;
            // With two items a wrong first argument is reported as it is; with three the
            // prototypes are added to the error.
            if (!take(b, o[0], name, 1))
                return n == 2 ? nullptr : overload_failure(new_Bunch6dT_overloads());
            // The third item exists just for n == 3, so both its conversion and the later read of
            // latest are guarded by that count. With two items the flag is false, and t is that of
            // the earliest particle.
            if (!take(F, o[1], name, 2) || (n == 3 && !take(latest, o[2], name, 3)))
                return overload_failure(new_Bunch6dT_overloads());
            return owned(new Bunch6dT(b.get(), F.get(), n == 3 && latest.get()));
        }
        // Here the second item is known not to be a frame. NaN is a valid S and has the same
        // meaning as leaving it out, while infinite values are outside the constructor's domain.
        if (n == 2 || n == 3) {
            arg<const Bunch6d &> b;
            arg<double> S;
            arg<bool> latest;
            if (!take(b, o[0], name, 1) || !take(S, o[1], name, 2) || (n == 3 && !take(latest, o[2], name, 3)))
                return overload_failure(new_Bunch6dT_overloads());
            return owned(new Bunch6dT(b.get(), S.get(), n == 3 && latest.get()));
        }
        if (n == 4) {
            arg<double> mass, population, Q;
            arg<TableArgument> M; // 0 rows keep their columns
            if (!take(mass, o[0], name, 1) || !take(population, o[1], name, 2) || !take(Q, o[2], name, 3) ||
                !take(M, o[3], name, 4))
                return overload_failure(new_Bunch6dT_overloads());
            // The constructor gets the raw table instead of a MatrixNd, because a MatrixNd without
            // rows forgets its width. A table of 0 rows and 6 columns thus gives an empty bunch
            // rather than an error about the columns. The rows lie one after another, so the
            // stride equals the column count.
            const TableArgument table = M.get();
            return owned(new Bunch6dT(mass.get(), population.get(), Q.get(), table.data, table.rows, table.columns,
                                      table.columns));
        }
        if (n == 6 || n == 7) { // the twiss forms; six items mean no cut
            arg<double> mass, population, Q, P_ref, cut;
            arg<Bunch6dT_twiss> twiss;
            arg<size_t> count;
            // The conversions run from left to right and stop at the first failure, so the error
            // names the leftmost wrong argument. The cut is the seventh item and is converted just
            // when it is present.
            if (!take(mass, o[0], name, 1) || !take(population, o[1], name, 2) || !take(Q, o[2], name, 3) ||
                !take(P_ref, o[3], name, 4) || !take(twiss, o[4], name, 5) || !take(count, o[5], name, 6) ||
                (n == 7 && !take(cut, o[6], name, 7)))
                return overload_failure(new_Bunch6dT_overloads());
            // The 0.0 repeats the default of the C++ constructor, so six items from Python mean
            // the same as a C++ call without a cut.
            return owned(new Bunch6dT(mass.get(), population.get(), Q.get(), P_ref.get(), twiss.get(), count.get(),
                                      n == 7 ? cut.get() : 0.0));
        }
        // 5 items: no form.
        return overload_failure(new_Bunch6dT_overloads());
    });
}

const char *append_overloads() {
    // These texts have to stay equal to the keys used for append in argument_names below, where
    // units and shapes are attached to each prototype.
    static const std::string text = overload_text(
        "Bunch6dT_append", {"Bunch6dT::append(Bunch6dT const &)", "Bunch6dT::append(MatrixNd const &)"});
    return text.c_str();
}

// The bunch form, chosen by its second argument, reports its conversion
// errors as they are; the matrix form, tried last, extends them.
PyObject *Bunch6dT_append(PyObject *, PyObject *args) {
    const char *name = "Bunch6dT_append";
    return dispatch<2>(args, name, append_overloads(), [name](PyObject **o, Py_ssize_t n) -> PyObject * {
        // The bunch itself counts as the first item, so the one valid call, b.append(x), arrives
        // here with two. A third item is already refused by the unpacking, since dispatch is
        // limited to two.
        if (n != 2)
            return overload_failure(append_overloads());
        self_arg<Bunch6dT &> b;
        // The test looks at the second item before the bunch itself is converted, because the
        // second item alone tells the two forms apart. Anything that is not a Bunch6dT goes on to
        // the matrix form.
        if (arg<const Bunch6dT &>::check(o[1])) {
            arg<const Bunch6dT &> other;
            if (!take(b, o[0], name, 1) || !take(other, o[1], name, 2))
                return nullptr;
            b.get().append(other.get());
            Py_RETURN_NONE;
        }
        arg<const MatrixNd &> M;
        if (!take(b, o[0], name, 1) || !take(M, o[1], name, 2))
            return overload_failure(append_overloads());
        b.get().append(M.get());
        Py_RETURN_NONE;
    });
}

const char *set_polarization_overloads() {
    static const std::string text = overload_text("Bunch6dT_set_polarization",
                                                  {"Bunch6dT::set_polarization(double,MatrixNd const &)",
                                                   "Bunch6dT::set_polarization(double,double)",
                                                   "Bunch6dT::set_polarization(double,double,double,double,double)"});
    return text.c_str();
}

// (a, matrix) when the third item passes the matrix test, its errors reported
// as they are; else (a, P) with the direction +y, or (a, P, x, y, z).
PyObject *Bunch6dT_set_polarization(PyObject *, PyObject *args) {
    const char *name = "Bunch6dT_set_polarization";
    // The six items are the bunch, amm, P and the three components of the direction. The matrix
    // form and the short form both have three items, so the type of the third one must separate
    // them.
    return dispatch<6>(args, name, set_polarization_overloads(), [name](PyObject **o, Py_ssize_t n) -> PyObject * {
        self_arg<Bunch6dT &> b;
        arg<double> amm;
        if (n == 3 && arg<const MatrixNd &>::check(o[2])) {
            arg<const MatrixNd &> S;
            if (!take(b, o[0], name, 1) || !take(amm, o[1], name, 2) || !take(S, o[2], name, 3))
                return nullptr;
            b.get().set_polarization(amm.get(), S.get());
            Py_RETURN_NONE;
        }
        // Whatever follows amm is a number: one for the short form, four for the long one. Counts
        // of 0, 1, 2, 4 and 5 match no form and reach the failure at the end.
        if (n == 3 || n == 6) {
            arg<double> v[4];
            if (!take(b, o[0], name, 1) || !take(amm, o[1], name, 2))
                return overload_failure(set_polarization_overloads());
            // Item k goes to v[k - 2] and is reported as argument k + 1, because positions in
            // messages count from 1 and include the bunch. For b.set_polarization(amm, P, x, y,
            // z), the z is item 5, lands in v[3] and is named argument 6.
            for (Py_ssize_t k = 2; k < n; ++k)
                if (!take(v[k - 2], o[k], name, int(k) + 1))
                    return overload_failure(set_polarization_overloads());
            // With three items just v[0] has been converted, so v[1] to v[3] must not be read. The
            // two-argument method supplies the direction itself, (0, 1, 0).
            if (n == 3)
                b.get().set_polarization(amm.get(), v[0].get());
            else
                b.get().set_polarization(amm.get(), v[0].get(), v[1].get(), v[2].get(), v[3].get());
            Py_RETURN_NONE;
        }
        return overload_failure(set_polarization_overloads());
    });
}

// A constructor without arguments whose wrong counts get the count message
// ("new_X expected 0 arguments, got n") rather than the interpreter's own.
template <class T, const char *Name> PyObject *new_record(PyObject *, PyObject *args) {
    // C++ has no arrays of length 0, so one unused element stands in. With both limits at 0 the
    // unpacking succeeds for an empty tuple alone, and after a failure its own error is returned
    // unchanged, without any overload text.
    PyObject *none[1];
    if (!unpack_argument_tuple(args, Name, 0, 0, none))
        return nullptr;
    try {
        return owned(new T());
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}
// The names are arrays with static storage because a string literal cannot be a template argument.
// Each instance of new_record needs its own name for the count message.
constexpr char new_Bunch6dT_info_name[] = "new_Bunch6dT_info";
constexpr char new_Bunch6dT_twiss_name[] = "new_Bunch6dT_twiss";

// ------------------------------------------------------------- views

ParticleT *particle_at(Bunch6dT &b, size_t i) { return i < b.size() ? &b.get_particle(i) : nullptr; }
// Like particle_at, gives null once the index lies beyond the end. Items keep an index instead of
// a pointer, so the element is looked up again in the container as it is now, and an item whose
// element has gone is noticed instead of pointing into freed storage.
Bunch6dT *bunch_at(BeamT &beam, size_t i) { return i < beam.size() ? &beam[i] : nullptr; }

[[noreturn]] void index_error(const char *text) {
    // The Python error is set first and the C++ exception then just unwinds the stack;
    // python_error_already_set tells the outer handler that a Python error is waiting. Throwing it
    // without setting an error would break that agreement.
    PyErr_SetString(PyExc_IndexError, text);
    throw python_error_already_set();
}

// The library's out-of-range error, reaching Python as a RuntimeError that
// carries it as a handle.
[[noreturn]] void out_of_range() {
    // Used for the particles of a bunch, whereas the bunches of a beam use index_error. Scripts
    // thus see a RuntimeError for a bad particle index and an IndexError for a bad bunch index,
    // and changing either type would change which except clauses catch it.
    raise_wrapped_exception(std::out_of_range("error: index out of range"));
    throw python_error_already_set();
}

// ------------------------------------------------------------- classes

void add_particleT_class(FunctionTable &t) {
    t.plain_class<ParticleT>("ParticleT");
    // The form with six numbers takes X, xp, Y, yp, Z and P, that is slopes and a total momentum,
    // while the members registered below are the momentum components Px, Py and Pz. The two sets
    // must not be mixed up when values are passed from one to the other.
    t.constructor<ParticleT>(
        "new_ParticleT",
        overloads(candidate("ParticleT::ParticleT()", ctor<ParticleT>()),
                  candidate("ParticleT::ParticleT(double,double,double,double,double,double)",
                            particle_from_six<ParticleT>("ParticleT", ParticleT::slope_form_domains))));
    particle_setters<ParticleT>(t, "ParticleT", {&ParticleT::X, &ParticleT::Px, &ParticleT::Y, &ParticleT::Py,
                                                 &ParticleT::Z, &ParticleT::Pz});
    // Assignments to t0 from Python are checked against the domain, which admits -inf for a
    // particle present from the start. t_lost is a plain member without such a check, because NaN
    // is one of its two meaningful states.
    checked_member(t, "ParticleT_t0", &ParticleT::t0, ParticleT::t0_domain, "ParticleT");
    t.member("ParticleT_t_lost", &ParticleT::t_lost); // NaN: alive; a number: when it was lost
    t.method("ParticleT_is_valid", &ParticleT::is_valid);
    t.method("ParticleT_get_Pc", &ParticleT::get_Pc);
    t.method("ParticleT_get_Pc_sqr", &ParticleT::get_Pc_sqr);
    t.method("ParticleT_get_total_energy", &ParticleT::get_total_energy);
    t.method("ParticleT_get_total_energy_sqr", &ParticleT::get_total_energy_sqr);
    t.method("ParticleT_get_kinetic_energy", &ParticleT::get_kinetic_energy);
    t.method("ParticleT_get_beta", &ParticleT::get_beta);
    t.method("ParticleT_get_beta_sqr", &ParticleT::get_beta_sqr);
    t.method("ParticleT_get_gamma", &ParticleT::get_gamma);
    t.method("ParticleT_get_gamma_sqr", &ParticleT::get_gamma_sqr);
    t.method("ParticleT_get_xp_yp_zp", &ParticleT::get_xp_yp_zp);
    t.method("ParticleT_get_Vx_Vy_Vz", &ParticleT::get_Vx_Vy_Vz);
    t.method("ParticleT_get_Px_Py_Pz", &ParticleT::get_Px_Py_Pz);
    t.method("ParticleT_get_Sx_Sy_Sz", &ParticleT::get_Sx_Sy_Sz);
    t.method("ParticleT_get_four_momentum", &ParticleT::get_four_momentum);
    t.method("ParticleT_get_four_velocity", &ParticleT::get_four_velocity);
    t.method("ParticleT_get_id", &ParticleT::get_id);
    t.method("ParticleT_get_pdg_id", &ParticleT::get_pdg_id);
    t.method("ParticleT_get_delta", relative_to_P0("ParticleT", &ParticleT::get_delta));
    t.method("ParticleT_get_delta_plus_1", relative_to_P0("ParticleT", &ParticleT::get_delta_plus_1));
    t.method("ParticleT_get_pt", relative_to_P0("ParticleT", &ParticleT::get_pt));
    t.method("ParticleT_get_px_py_pz", relative_to_P0("ParticleT", &ParticleT::get_px_py_pz));
    t.method("ParticleT_lost_at", &ParticleT::lost_at);
    t.method("ParticleT_set_id", &ParticleT::set_id);
    t.method("ParticleT_set_pdg_id", &ParticleT::set_pdg_id);
}

// get_total_charge and its kind: (selector) or none.
template <class F> auto with_selector(const char *with, const char *without, F f) {
    // Builds the two Python forms of a query from one function f. The form without a selector
    // passes a default-constructed ParticleSelector, the same value the C++ declarations use as
    // their default, so both languages select the same particles.
    return overloads(candidate(with, [f](const Bunch6dT &b, const ParticleSelector &sel) { return f(b, sel); }),
                     candidate(without, [f](const Bunch6dT &b) { return f(b, ParticleSelector()); }));
}

void add_bunch6dT_class(FunctionTable &t) {
    t.plain_class<Bunch6dT>("Bunch6dT");
    // Registered as a raw function since its forms are told apart by hand in new_Bunch6dT. The
    // overload text is passed along as well, so the prototypes shown for the function and those in
    // its error message come from one string.
    t.raw("new_Bunch6dT", new_Bunch6dT, METH_VARARGS, new_Bunch6dT_overloads());
    // Setting t from Python goes through t_domain and refuses NaN and infinities. C++ code writes
    // the public member directly and gets no such check.
    checked_member(t, "Bunch6dT_t", &Bunch6dT::t, Bunch6dT::t_domain, "Bunch6dT");
    t.method("Bunch6dT_get_t", &Bunch6dT::get_t);
    t.method("Bunch6dT_clear", &Bunch6dT::clear);
    t.method("Bunch6dT_size", &Bunch6dT::size);
    t.method("Bunch6dT___len__", [](Bunch6dT &b) { return int(b.size()); });
    t.method("Bunch6dT_coasting", &Bunch6dT::coasting);
    t.method("Bunch6dT_set_coasting", &Bunch6dT::set_coasting);
    t.method("Bunch6dT_get_S_min", &Bunch6dT::get_S_min);
    t.method("Bunch6dT_get_S_max", &Bunch6dT::get_S_max);
    t.method("Bunch6dT_get_nlost", &Bunch6dT::get_nlost);
    t.method("Bunch6dT_get_bunch_temperature", [](Bunch6dT &b) { return b.get_bunch_temperature(); });
    t.method("Bunch6dT_resize", &Bunch6dT::resize);
    t.method("Bunch6dT_drift", &Bunch6dT::drift);
    t.method("Bunch6dT_set_lifetime", &Bunch6dT::set_lifetime);

    // Tells the table how to turn an index into a particle. The items returned by iteration,
    // indexing and get_particle below carry an index alone and depend on this registration to
    // reach the particle.
    t.items<Bunch6dT, ParticleT>(particle_at);
    // The size is read when the iterator is made, so particles appended during a loop are not part
    // of the count it starts from.
    t.method("Bunch6dT___iter__", [](Bunch6dT &b) { return AllItems<Bunch6dT, ParticleT>{b.size()}; });
    // The index is a signed int so that a negative value reaches the test and is refused: b[-1]
    // raises an error and does not give the last particle. The sign is tested before the cast to
    // size_t, which would turn -1 into a huge number.
    t.method("Bunch6dT___getitem__", [](Bunch6dT &b, int i) {
        if (i < 0 || size_t(i) >= b.size())
            out_of_range();
        return Item<Bunch6dT, ParticleT>{size_t(i)};
    });
    // One function serves both the const and the non-const prototype, because Python has no const
    // objects to choose between them. Both are still listed so that the overload text shows the
    // two C++ declarations.
    auto particle = [](Bunch6dT &b, size_t i) {
        if (i >= b.size())
            out_of_range();
        return Item<Bunch6dT, ParticleT>{i};
    };
    t.method("Bunch6dT_get_particle", overloads(candidate("Bunch6dT::get_particle(size_t) const", particle),
                                                candidate("Bunch6dT::get_particle(size_t)", particle)));

    // Each allowed number of arguments has its own candidate, and the angles left out take the C++
    // defaults of 0. The angles come in the order z, x, y: a call with four numbers gives dx, dy,
    // dz and the angle a_z, not a_x.
    t.method("Bunch6dT_displaced",
             overloads(candidate("Bunch6dT::displaced(double,double,double,double,double,double) const",
                                 [](const Bunch6dT &b, double dx, double dy, double dz, double az, double ax,
                                    double ay) { return b.displaced(dx, dy, dz, az, ax, ay); }),
                       candidate("Bunch6dT::displaced(double,double,double,double,double) const",
                                 [](const Bunch6dT &b, double dx, double dy, double dz, double az, double ax) {
                                     return b.displaced(dx, dy, dz, az, ax);
                                 }),
                       candidate("Bunch6dT::displaced(double,double,double,double) const",
                                 [](const Bunch6dT &b, double dx, double dy, double dz, double az) {
                                     return b.displaced(dx, dy, dz, az);
                                 }),
                       candidate("Bunch6dT::displaced(double,double,double) const",
                                 [](const Bunch6dT &b, double dx, double dy, double dz) {
                                     return b.displaced(dx, dy, dz);
                                 })));
    // The optional x is in mm and is subtracted from the weighted Z sum, while the result is in
    // metres. Leaving it out is the same as passing 0.
    t.method("Bunch6dT_get_S_mean",
             overloads(candidate("Bunch6dT::get_S_mean(double const) const",
                                 [](const Bunch6dT &b, double x) { return b.get_S_mean(x); }),
                       candidate("Bunch6dT::get_S_mean() const", [](const Bunch6dT &b) { return b.get_S_mean(); })));
    t.method("Bunch6dT_get_total_charge",
             with_selector("Bunch6dT::get_total_charge(ParticleSelector const &) const",
                           "Bunch6dT::get_total_charge() const",
                           [](const Bunch6dT &b, const ParticleSelector &s) { return b.get_total_charge(s); }));
    t.method("Bunch6dT_get_population",
             with_selector("Bunch6dT::get_population(ParticleSelector const &) const",
                           "Bunch6dT::get_population() const",
                           [](const Bunch6dT &b, const ParticleSelector &s) { return b.get_population(s); }));
    t.method("Bunch6dT_get_ngood",
             with_selector("Bunch6dT::get_ngood(ParticleSelector const &) const", "Bunch6dT::get_ngood() const",
                           [](const Bunch6dT &b, const ParticleSelector &s) { return b.get_ngood(s); }));
    t.method("Bunch6dT_get_average_particle",
             with_selector("Bunch6dT::get_average_particle(ParticleSelector const &) const",
                           "Bunch6dT::get_average_particle() const",
                           [](const Bunch6dT &b, const ParticleSelector &s) { return b.get_average_particle(s); }));
    t.method("Bunch6dT_get_info",
             with_selector("Bunch6dT::get_info(ParticleSelector const &) const", "Bunch6dT::get_info() const",
                           [](const Bunch6dT &b, const ParticleSelector &s) { return b.get_info(s); })
                 .any_count());
    // Fills the ParticleT given by the caller and returns whether a reference particle was found.
    // False still leaves a usable result in it, the centroid, so the flag tells where the values
    // come from and not whether they can be read.
    t.method("Bunch6dT_get_reference_particle",
             overloads(candidate("Bunch6dT::get_reference_particle(ParticleT &,ParticleSelector const &) const",
                                 [](const Bunch6dT &b, ParticleT &p, const ParticleSelector &s) {
                                     return b.get_reference_particle(p, s);
                                 }),
                       candidate("Bunch6dT::get_reference_particle(ParticleT &) const",
                                 [](const Bunch6dT &b, ParticleT &p) { return b.get_reference_particle(p); })));

    t.raw("Bunch6dT_append", Bunch6dT_append, METH_VARARGS, append_overloads());
    t.raw("Bunch6dT_set_polarization", Bunch6dT_set_polarization, METH_VARARGS, set_polarization_overloads());
    // A TableArgument keeps its column count without rows, which the check for 6 or 7 columns in
    // set_phase_space needs. The column count is passed twice, as the width and as the stride,
    // because the rows are stored without gaps.
    t.method("Bunch6dT_set_phase_space",
             [](Bunch6dT &b, TableArgument M) { b.set_phase_space(M.data, M.rows, M.columns, M.columns); });
    // table_result supplies the allocate callback, so the bunch writes its rows straight into the
    // storage of the result without an intermediate MatrixNd. The callback may be called twice,
    // the second time with fewer rows, and not at all for an empty table; table_result has to cope
    // with these cases.
    auto phase_space = [](const Bunch6dT &b, const char *format, const char *selection) {
        return table_result([&](auto &&allocate) { b.get_phase_space(format, selection, allocate); });
    };
    // The defaults are spelled out here because the callback form of get_phase_space has none:
    // just the MatrixNd form declares them. The format and "good" must therefore be kept equal to
    // those in the class, or Python and C++ would return different tables for the same call. None
    // is refused for both texts.
    t.method("Bunch6dT_get_phase_space",
             overloads(candidate("Bunch6dT::get_phase_space(char const *,char const *) const",
                                 [phase_space](const Bunch6dT &b, NotNone<const char *> format,
                                               NotNone<const char *> selection) {
                                     return phase_space(b, format, selection);
                                 }),
                       candidate("Bunch6dT::get_phase_space(char const *) const",
                                 [phase_space](const Bunch6dT &b, NotNone<const char *> format) {
                                     return phase_space(b, format, "good");
                                 }),
                       candidate("Bunch6dT::get_phase_space() const", [phase_space](const Bunch6dT &b) {
                           return phase_space(b, "%X %Px %Y %Py %Z %Pz", "good");
                       })));
    // The force table needs one row per particle of the bunch, lost ones included, since row i
    // belongs to particle i whatever the selector picks. A table that is too small prints an error
    // and changes nothing, t included, and no exception reaches Python.
    t.method("Bunch6dT_apply_force",
             overloads(candidate("Bunch6dT::apply_force(MatrixNd const &,double,ParticleSelector const &)",
                                 [](Bunch6dT &b, TableArgument F, double dt, const ParticleSelector &s) {
                                     b.apply_force(F.data, F.rows, F.columns, F.columns, dt, s);
                                 }),
                       candidate("Bunch6dT::apply_force(MatrixNd const &,double)",
                                 [](Bunch6dT &b, TableArgument F, double dt) {
                                     b.apply_force(F.data, F.rows, F.columns, F.columns, dt);
                                 })));
    // Takes the same table as apply_force, but t stays where it is, and a NaN in the first force
    // component of a selected particle marks it as lost.
    t.method("Bunch6dT_kick",
             overloads(candidate("Bunch6dT::kick(MatrixNd const &,double,ParticleSelector const &)",
                                 [](Bunch6dT &b, TableArgument F, double dt, const ParticleSelector &s) {
                                     b.kick(F.data, F.rows, F.columns, F.columns, dt, s);
                                 }),
                       candidate("Bunch6dT::kick(MatrixNd const &,double)",
                                 [](Bunch6dT &b, TableArgument F, double dt) {
                                     b.kick(F.data, F.rows, F.columns, F.columns, dt);
                                 })));

    // Saving and loading report failure through the returned bool and not by an exception, so a
    // script has to look at the result. A failed load leaves the bunch as it was.
    t.method("Bunch6dT_save", [](const Bunch6dT &b, CFileName name) { return b.save(name); });
    t.method("Bunch6dT_load", [](Bunch6dT &b, CFileName name) { return b.load(name); });
    t.method("Bunch6dT_save_as_dst_file", [](const Bunch6dT &b, CFileName name, double frequency) {
        return b.save_as_dst_file(name, frequency);
    });
    // Without a description the C++ default, a null pointer, is used and the writer puts in its
    // own line. The description is no NotNone argument, unlike the texts of get_phase_space.
    t.method("Bunch6dT_save_as_sdds_file",
             overloads(candidate("Bunch6dT::save_as_sdds_file(char const *,char const *) const",
                                 [](const Bunch6dT &b, CFileName name, const char *description) {
                                     return b.save_as_sdds_file(name, description);
                                 }),
                       candidate("Bunch6dT::save_as_sdds_file(char const *) const",
                                 [](const Bunch6dT &b, CFileName name) {
                                     return b.save_as_sdds_file(name);
                                 })));
}

void add_beamT_class(FunctionTable &t) {
    // The Bunch6dT candidate is tried before the Beam one although it is listed second. The
    // listing order is what the error message shows, while tried_first changes just the order of
    // the attempts.
    t.plain_class<BeamT>("BeamT");
    // One item: a bunch in time coordinates when it is one, else a Beam.
    t.constructor<BeamT>(
        "new_BeamT",
        overloads(candidate("BeamT::BeamT(Beam const &)", ctor<BeamT, const Beam &>()),
                  candidate("BeamT::BeamT(Bunch6dT const &)", ctor<BeamT, const Bunch6dT &>()).tried_first(),
                  candidate("BeamT::BeamT(Beam const &,Frame const &,bool)",
                            ctor<BeamT, const Beam &, const Frame &, bool>()),
                  candidate("BeamT::BeamT(Beam const &,Frame const &)", ctor<BeamT, const Beam &, const Frame &>()),
                  candidate("BeamT::BeamT(size_t,Bunch6dT const &,double)",
                            ctor<BeamT, size_t, const Bunch6dT &, double>()),
                  candidate("BeamT::BeamT()", ctor<BeamT>())));
    // The form with a bunch and a distance takes its own copy of the bunch and moves it into the
    // beam, which avoids a second copy of the particles. The other two pass a reference. dZ is in
    // mm and sets where the centroid lies relative to the bunch before it.
    t.method("BeamT_append",
             overloads(candidate("BeamT::append(Bunch6dT,double)",
                                 [](BeamT &beam, Bunch6dT b, double dZ) { beam.append(std::move(b), dZ); }),
                       candidate("BeamT::append(size_t,Bunch6dT const &,double)",
                                 [](BeamT &beam, size_t n, const Bunch6dT &b, double dZ) { beam.append(n, b, dZ); }),
                       candidate("BeamT::append(Bunch6dT const &)",
                                 [](BeamT &beam, const Bunch6dT &b) { beam.append(b); })));
    t.method("BeamT_size", &BeamT::size);
    t.method("BeamT___len__", [](BeamT &beam) { return int(beam.size()); });
    // Plays the part for bunches that particle_at plays for particles: an item stores the position
    // in the beam and finds the bunch through bunch_at. Changes made through such an item reach
    // the bunch inside the beam, not a copy.
    t.items<BeamT, Bunch6dT>(bunch_at);
    t.method("BeamT___iter__", [](BeamT &beam) { return AllItems<BeamT, Bunch6dT>{beam.size()}; });
    // Negative indices are refused as for a bunch, but with an IndexError: in a beam of 3 bunches,
    // 0 to 2 are valid, and both 3 and -1 raise it.
    t.method("BeamT___getitem__", [](BeamT &beam, int i) {
        if (i < 0 || size_t(i) >= beam.size())
            index_error("Index out of range");
        return Item<BeamT, Bunch6dT>{size_t(i)};
    });
    t.method("BeamT_save", [](const BeamT &beam, CFileName name) { return beam.save(name); });
    t.method("BeamT_load", [](BeamT &beam, CFileName name) { return beam.load(name); });
}

void add_bunch6dT_records(FunctionTable &t) {
    t.plain_class<Bunch6dT_info>("Bunch6dT_info");
    // new_record gives its own message for a wrong number of arguments. The prototype text is
    // written out by hand here, since no candidate exists from which it could be taken.
    t.raw("new_Bunch6dT_info", new_record<Bunch6dT_info, new_Bunch6dT_info_name>, METH_VARARGS,
          "    Bunch6dT_info::Bunch6dT_info()\n"); // the prototype help() shows
// The macro uses the field's name twice, as text for the Python name and as the member itself, so
// the two cannot drift apart: HVX_FIELD(mean_X) registers Bunch6dT_info_mean_X. A field added to
// the struct stays invisible to Python until it gets a line here, and its unit is given separately
// in argument_names.
#define HVX_FIELD(F) t.member("Bunch6dT_info_" #F, &Bunch6dT_info::F)
    HVX_FIELD(t);
    HVX_FIELD(mean_X);
    HVX_FIELD(mean_Y);
    HVX_FIELD(mean_Z);
    HVX_FIELD(mean_Px);
    HVX_FIELD(mean_Py);
    HVX_FIELD(mean_Pz);
    HVX_FIELD(mean_K);
    HVX_FIELD(mean_E);
    HVX_FIELD(mean_Sx);
    HVX_FIELD(mean_Sy);
    HVX_FIELD(mean_Sz);
    HVX_FIELD(sigma_X);
    HVX_FIELD(sigma_Y);
    HVX_FIELD(sigma_Z);
    HVX_FIELD(sigma_Px);
    HVX_FIELD(sigma_Py);
    HVX_FIELD(sigma_Pz);
    HVX_FIELD(sigma_E);
    HVX_FIELD(emitt_x);
    HVX_FIELD(emitt_y);
    HVX_FIELD(emitt_z);
    HVX_FIELD(emitt_4d);
    HVX_FIELD(emitt_6d);
    HVX_FIELD(alpha_x);
    HVX_FIELD(alpha_y);
    HVX_FIELD(alpha_z);
    HVX_FIELD(beta_x);
    HVX_FIELD(beta_y);
    HVX_FIELD(beta_z);
    HVX_FIELD(disp_x);
    HVX_FIELD(disp_y);
    HVX_FIELD(disp_z);
    HVX_FIELD(disp_px);
    HVX_FIELD(disp_py);
    HVX_FIELD(rmax);
    HVX_FIELD(rmax90);
    HVX_FIELD(rmax99);
    HVX_FIELD(rmax99p9);
    HVX_FIELD(transmission);
#undef HVX_FIELD
    // The form without a format calls the C++ method that holds the default, so this default is
    // not repeated here; the note on this function further down does repeat it.
    t.method("Bunch6dT_info_get_bunch_info",
             overloads(candidate("Bunch6dT_info::get_bunch_info(char const *) const",
                                 [](const Bunch6dT_info &i, NotNone<const char *> format) {
                                     return i.get_bunch_info(format);
                                 }),
                       candidate("Bunch6dT_info::get_bunch_info() const",
                                 [](const Bunch6dT_info &i) { return i.get_bunch_info(); })));

    t.plain_class<Bunch6dT_twiss>("Bunch6dT_twiss");
    // Follows the info record: a value-initialised object and a count message under its own name.
    // The fields are meant to be set one at a time before the record is handed to the twiss
    // constructor of Bunch6dT.
    t.raw("new_Bunch6dT_twiss", new_record<Bunch6dT_twiss, new_Bunch6dT_twiss_name>, METH_VARARGS,
          "    Bunch6dT_twiss::Bunch6dT_twiss()\n");
// The same macro name with another struct, possible because the first definition was removed by
// #undef. These are plain members without a check on assignment; a value out of range is refused
// when a bunch is drawn, not when the field is set.
#define HVX_FIELD(F) t.member("Bunch6dT_twiss_" #F, &Bunch6dT_twiss::F)
    HVX_FIELD(emitt_x);
    HVX_FIELD(emitt_y);
    HVX_FIELD(emitt_z);
    HVX_FIELD(alpha_x);
    HVX_FIELD(alpha_y);
    HVX_FIELD(alpha_z);
    HVX_FIELD(beta_x);
    HVX_FIELD(beta_y);
    HVX_FIELD(beta_z);
    HVX_FIELD(sigma_z);
    HVX_FIELD(sigma_pz);
    HVX_FIELD(disp_x);
    HVX_FIELD(disp_px);
    HVX_FIELD(disp_y);
    HVX_FIELD(disp_py);
    HVX_FIELD(disp_z);
#undef HVX_FIELD
}

} // namespace

// The one function with external linkage here, called with the table to be filled. The classes are
// registered first, and the notes and argument names that follow refer to the functions by the
// names given there, so renaming a function means changing its texts as well.
void add_bunch6dT_functions(FunctionTable &t) {
    t.opaque<ParticleSelector>("ParticleSelector");
    add_particleT_class(t);
    add_bunch6dT_class(t);
    add_beamT_class(t);
    add_bunch6dT_records(t);
    name_particle_quantities(t, "ParticleT");
    name_bunch_queries(t, "Bunch6dT");
    // Of the 88 bytes per particle, ten doubles take 80 and the two identifiers the other 8; the
    // remaining 37 bytes occur once per bunch. A bunch of 1000 particles takes 88037 bytes. A
    // change to record_values has to be followed by this text.
    name_own_file_functions(t, "Bunch6dT",
                            "t [mm/c], the coasting length [mm], the particle count and per particle\n"
                            "mass, Q, N, X, Px, Y, Py, Z, Pz, t_lost, id and pdg_id: 37 + 88 n bytes");
    name_own_file_functions(t, "BeamT", "the number of bunches, then each bunch as Bunch6dT.save writes it");
    // The column list describes what Bunch6dT::save_as_sdds_file writes, in the same order and
    // units, and has to be changed together with it. The slopes there are multiplied by 1000 for
    // mrad, and t appears twice, in ns in the header and in seconds in the rows.
    t.notes({{"Bunch6dT_save_as_sdds_file",
              "Writes filename as an SDDS1 ASCII table for other codes: the description\n"
              "(by default a line naming Halvex), t0 = t [ns], z0 [m], p0 [MeV/c] and the\n"
              "charge Q [nC], then one row per alive particle: X [mm], xp [mrad], Y [mm],\n"
              "yp [mrad], Z [mm], E [MeV], t [s], px, py, pz, p [MeV/c] and the row number.\n"
              "False, after a message, when the file cannot be opened."},
             {"new_Bunch6dT_info", "The statistics of a bunch, as Bunch6dT.get_info gives them; a new\n"
                                   "record holds 0 in every field."},
             {"new_Bunch6dT_twiss", "The twiss parameters, emittances, spreads and dispersions from which\n"
                                    "Bunch6dT(mass, population, Q, P_ref, twiss, n) draws a bunch; a new\n"
                                    "record holds 0 in every field: set them before use. Drawing a bunch\n"
                                    "refuses a field that is not finite, or an emittance or beta below 0.\n"
                                    "All three emittances are normalised rms ones, beta gamma times the\n"
                                    "geometric: emitt_x and emitt_y in mm mrad, emitt_z in mm ‰ (Z and\n"
                                    "1000 (Pz - P_ref) / P_ref)."},
             {"BeamT___getitem__", "A negative index does not count from the end: any index outside 0 to\n"
                                   "len - 1 raises IndexError."}});
    // A function may have more than one note: the SDDS export already has one above, and the DST
    // export gets two in this list. The units in the DST file differ from those of the bunch, with
    // cm for mm and rad for mrad, so X = 5 mm is stored as 0.5.
    t.notes({{"Bunch6dT_save_as_sdds_file", argument_texts::file_replacement},
             {"Bunch6dT_save_as_dst_file", "Writes filename as a DST binary phase-space file for other codes: the\n"
              "frequency [MHz], then per alive particle X [cm], xp [rad], Y [cm], yp [rad],\n"
              "the phase at that frequency [rad] and the kinetic energy [MeV], and last the\n"
              "mass of the first particle [MeV/c^2]. False, after a message, when the file\n"
              "cannot be opened or the frequency is 0."},
             {"Bunch6dT_save_as_dst_file", argument_texts::file_replacement}});
    // The default format is repeated here from Bunch6dT_info::get_bunch_info(), and the
    // identifiers listed for get_phase_space repeat the table behind that method. Neither is
    // derived from the code, so a new identifier or another default has to be entered here too.
    t.notes({{"Bunch6dT_info_get_bunch_info", argument_texts::statistics_format_in_time("%t %mean_X %mean_Y %emitt_x %emitt_y")},
             {"Bunch6dT_get_phase_space",
              "One row per selected particle, one column per %-identifier of the format\n"
              "(default \"%X %Px %Y %Py %Z %Pz\") and per number written between them:\n"
              "  %X %Y %Z (%S) [mm], %Px %Py %Pz %P %Pc [MeV/c], %xp %yp %zp [mrad],\n"
              "  %px %py [mrad], %pz %d %pt [per mille], %t (the bunch's time) %t0 %dt [mm/c],\n"
              "  %E %K %Kx %Ky %Kz [MeV], %Vx %Vy %Vz %V [c], %deg@f [degrees at f MHz],\n"
              "  %m [MeV/c^2], %Q [e], %N, %lost, %lifetime [mm/c], %id, %Sx %Sy %Sz, %a.\n"
              "Relative columns are relative to the particle of identifier 0, or to the\n"
              "centroid, with a warning, once it is lost.\n"
              "selection: \"good\" (the default, and any other text) takes the alive particles,\n"
              "\"all\" every particle: a lost one has in %lost the time it was lost [mm/c]\n"
              "and NaN in every other identifier column.\n" + argument_texts::format_names},
             {"new_Bunch6dT", argument_texts::matrix_rows + "\nA NaN t0 (never created) is a lost particle too."},
             {"Bunch6dT_set_phase_space", argument_texts::matrix_rows},
             {"Bunch6dT_append", argument_texts::matrix_rows}});

    // A key is either the full prototype of one overload or the registered name of a function with
    // a single form; names ending in _set describe the value assigned to a member. The prototypes
    // must repeat the candidate texts letter for letter, down to "double const". The second text
    // gives the arguments with units and ranges, and a third, where present, the result. The
    // ranges restate the domains checked in C++, such as a coasting length that is finite and not
    // below 0, and need changing with them.
    t.argument_names({
        {"ParticleT::ParticleT(double,double,double,double,double,double)",
         "X [mm; finite], xp [mrad; finite], Y [mm; finite], yp [mrad; finite], Z [mm; finite], "
         "P [MeV/c; finite]"},
        {"ParticleT_mass_set", "mass [MeV/c^2; finite, not below 0]"},
        {"ParticleT_Q_set", "Q [e; finite]"},
        {"ParticleT_X_set", "X [mm; finite]"},
        {"ParticleT_Px_set", "Px [MeV/c; finite]"},
        {"ParticleT_Y_set", "Y [mm; finite]"},
        {"ParticleT_Py_set", "Py [MeV/c; finite]"},
        {"ParticleT_Z_set", "Z [mm; finite]"},
        {"ParticleT_Pz_set", "Pz [MeV/c; finite]"},
        {"ParticleT_t0_set", "t0 [mm/c; a number; -inf: present from the start]"},
        {"ParticleT_t_lost_set", "t_lost [mm/c; NaN: alive, a number: lost then]"},
        {"ParticleT_lifetime_set", "lifetime [mm/c; a number; 0 or below: decayed, inf: stable]"},
        {"ParticleT_lost_at", "t [mm/c]"},
        {"Bunch6dT::Bunch6dT(size_t)", "n [particles, to be filled by set_phase_space]"},
        {"Bunch6dT::Bunch6dT(double,double,double,MatrixNd const &)",
         argument_texts::species + ", M [n x 6..7: X mm, Px MeV/c, Y mm, Py MeV/c, Z mm, Pz MeV/c, id]"},
        {"Bunch6dT::Bunch6dT(double,double,double,double,Bunch6dT_twiss,size_t,double)",
         argument_texts::generated_bunch("Bunch6dT_twiss") + ", " + argument_texts::twiss_cut},
        {"Bunch6dT::Bunch6dT(double,double,double,double,Bunch6dT_twiss,size_t)",
         argument_texts::generated_bunch("Bunch6dT_twiss")},
        {"Bunch6dT::Bunch6dT(MatrixNd const &)",
         "M [n x 8..11: X mm, Px MeV/c, Y mm, Py MeV/c, Z mm, Pz MeV/c, mass MeV/c^2, Q e, N, t0 mm/c, id]"},
        {"Bunch6dT::Bunch6dT(Bunch6dT_Generator const &,size_t)", "generator [Bunch6dT_Generator; its numbers finite, ref_ekin not below 0, cuts and shapes above 0], n [particles]"},
        {"Bunch6dT::Bunch6dT(Bunch6d const &,double,bool)",
         "bunch [Bunch6d], S [m: its particles placed at Z = S; finite; NaN: the bunch's S], "
         "t_from_latest [bool; False: t of the earliest]"},
        {"Bunch6dT::Bunch6dT(Bunch6d const &,double)",
         "bunch [Bunch6d], S [m: its particles placed at Z = S; finite; NaN: the bunch's S]"},
        {"Bunch6dT::Bunch6dT(Bunch6d const &)", "bunch [Bunch6d, its particles placed at Z = its S]"},
        {"Bunch6dT::Bunch6dT(Bunch6d const &,Frame const &,bool)",
         "bunch [Bunch6d], frame [its particles placed on the frame's plane z = 0], "
         "t_from_latest [bool; False: t of the earliest]"},
        {"Bunch6dT::Bunch6dT(Bunch6d const &,Frame const &)",
         "bunch [Bunch6d], frame [its particles placed on the frame's plane z = 0]"},
        {"Bunch6dT::Bunch6dT(std::string const &)",
         argument_texts::file_name("filename", "written by save; unreadable: an empty bunch")},
        {"Bunch6dT_t_set", "t [mm/c; finite]"},
        {"Bunch6dT_set_coasting", "length [mm; finite, not below 0; 0: a bunched beam]"},
        {"Bunch6dT_drift", "dt [mm/c; finite; < 0: backwards]"},
        {"Bunch6dT_set_lifetime", "tau [mm/c, the mean; above 0; inf: stable]"},
        {"Bunch6dT::get_S_mean(double const) const", "x [mm; finite]", "S [m]"},
        {"Bunch6dT::get_reference_particle(ParticleT &,ParticleSelector const &) const", "particle [filled], " + argument_texts::selector,
         "found [bool; False: the centroid]"},
        {"Bunch6dT::get_reference_particle(ParticleT &) const", "particle [filled]", "found [bool; False: the centroid]"},
        {"Bunch6dT::append(Bunch6dT const &)", "bunch [its particles appended as they are]"},
        {"Bunch6dT::append(MatrixNd const &)",
         "M [n x 8..11: X mm, Px MeV/c, Y mm, Py MeV/c, Z mm, Pz MeV/c, mass MeV/c^2, Q e, N, t0 mm/c, id]"},
        {"Bunch6dT::set_polarization(double,MatrixNd const &)", argument_texts::amm + ", S [n x 3: Sx, Sy, Sz]"},
        {"Bunch6dT::set_polarization(double,double)", argument_texts::amm + ", P [0..1; a number, clamped into 0..1]"},
        {"Bunch6dT::set_polarization(double,double,double,double,double)", argument_texts::amm + ", " + argument_texts::polarisation},
        {"Bunch6dT_set_phase_space", "M [n x 6..7: X mm, Px MeV/c, Y mm, Py MeV/c, Z mm, Pz MeV/c, id]"},
        {"Bunch6dT::get_phase_space(char const *,char const *) const", "format, selection", "[n x columns]"},
        {"Bunch6dT::get_phase_space(char const *) const", "format", "[n x columns]"},
        {"Bunch6dT::get_phase_space() const", "", "[n x 6: X mm, Px MeV/c, Y mm, Py MeV/c, Z mm, Pz MeV/c]"},
        {"Bunch6dT_get_t", "", "t [mm/c]"},
        {"BeamT_size", "", "n [bunches]"},
        {"Bunch6dT_get_S_min", "", "S [m, the least Z]"},
        {"Bunch6dT_get_S_max", "", "S [m, the greatest Z]"},
        {"Bunch6dT::get_S_mean() const", "", "S [m, where the bunch crosses a plane on average]"},
        {"Bunch6dT::apply_force(MatrixNd const &,double,ParticleSelector const &)",
         "F [n x 3: Fx, Fy, Fz MeV/m], dt [mm/c; finite]" + argument_texts::with_selector},
        {"Bunch6dT::apply_force(MatrixNd const &,double)", "F [n x 3: Fx, Fy, Fz MeV/m], dt [mm/c; finite]"},
        {"Bunch6dT::kick(MatrixNd const &,double,ParticleSelector const &)",
         "F [n x 3: Fx, Fy, Fz MeV/m], dt [mm/c; finite]" + argument_texts::with_selector},
        {"Bunch6dT::kick(MatrixNd const &,double)", "F [n x 3: Fx, Fy, Fz MeV/m], dt [mm/c; finite]"},
        {"Bunch6dT_save_as_dst_file", argument_texts::file_name() + ", frequency [MHz; finite, other than 0]"},
        {"Bunch6dT::save_as_sdds_file(char const *,char const *) const",
         argument_texts::file_name() + ", description [text]",
         "written [bool]"},
        {"Bunch6dT::save_as_sdds_file(char const *) const", argument_texts::file_name(), "written [bool]"},
        {"BeamT::BeamT(Beam const &)", "beam [Beam, each bunch placed at Z = its S]"},
        {"BeamT::BeamT(Bunch6dT const &)", "bunch [copied: a beam of one bunch]"},
        {"BeamT::BeamT(Beam const &,Frame const &,bool)",
         "beam [Beam], frame [each bunch placed on the frame's plane z = 0], "
         "t_from_latest [bool; False: t of the earliest]"},
        {"BeamT::BeamT(Beam const &,Frame const &)",
         "beam [Beam], frame [each bunch placed on the frame's plane z = 0]"},
        {"BeamT___len__", "", "n [bunches]"},
        {"BeamT___iter__", "", "[each bunch, referring into the beam]"},
        {"BeamT___getitem__", "i [0 to len - 1]", "bunch [refers into the beam]"},
        {"BeamT::BeamT(size_t,Bunch6dT const &,double)",
         "n [copies of bunch, a train], bunch, dZ [mm: each centroid after the one before; finite]"},
        {"BeamT::append(Bunch6dT,double)", "bunch, dZ [mm: its centroid after the last bunch's; finite]"},
        {"BeamT::append(size_t,Bunch6dT const &,double)",
         "n [copies of bunch, a train], bunch, dZ [mm: each centroid after the one before; finite]"},
        {"BeamT::append(Bunch6dT const &)", "bunch [copied as it is]"},
        {"Bunch6dT_info::get_bunch_info(char const *) const", "format", "[one value per column]"},
        {"Bunch6dT_info_t_set", "t [mm/c]"},
        {"Bunch6dT_info_mean_X_set", "mean_X [mm]"},
        {"Bunch6dT_info_mean_Y_set", "mean_Y [mm]"},
        {"Bunch6dT_info_mean_Z_set", "mean_Z [mm]"},
        {"Bunch6dT_info_mean_Px_set", "mean_Px [MeV/c]"},
        {"Bunch6dT_info_mean_Py_set", "mean_Py [MeV/c]"},
        {"Bunch6dT_info_mean_Pz_set", "mean_Pz [MeV/c]"},
        {"Bunch6dT_info_mean_K_set", "mean_K [MeV]"},
        {"Bunch6dT_info_mean_E_set", "mean_E [MeV]"},
        {"Bunch6dT_info_sigma_X_set", "sigma_X [mm]"},
        {"Bunch6dT_info_sigma_Y_set", "sigma_Y [mm]"},
        {"Bunch6dT_info_sigma_Z_set", "sigma_Z [mm]"},
        {"Bunch6dT_info_sigma_Px_set", "sigma_Px [MeV/c]"},
        {"Bunch6dT_info_sigma_Py_set", "sigma_Py [MeV/c]"},
        {"Bunch6dT_info_sigma_Pz_set", "sigma_Pz [MeV/c]"},
        {"Bunch6dT_info_sigma_E_set", "sigma_E [MeV]"},
        {"Bunch6dT_info_emitt_x_set", "emitt_x [mm mrad, normalised rms]"},
        {"Bunch6dT_info_emitt_y_set", "emitt_y [mm mrad, normalised rms]"},
        {"Bunch6dT_info_emitt_z_set", "emitt_z [mm ‰, normalised rms]"},
        {"Bunch6dT_info_emitt_4d_set", "emitt_4d [mm mrad, normalised]"},
        {"Bunch6dT_info_beta_x_set", "beta_x [m]"},
        {"Bunch6dT_info_beta_y_set", "beta_y [m]"},
        {"Bunch6dT_info_beta_z_set", "beta_z [mm/‰]"},
        {"Bunch6dT_info_disp_x_set", "disp_x [mm]"},
        {"Bunch6dT_info_disp_y_set", "disp_y [mm]"},
        {"Bunch6dT_info_disp_z_set", "disp_z [mm]"},
        {"Bunch6dT_info_rmax_set", "rmax [mm]"},
        {"Bunch6dT_info_rmax90_set", "rmax90 [mm]"},
        {"Bunch6dT_info_rmax99_set", "rmax99 [mm]"},
        {"Bunch6dT_info_rmax99p9_set", "rmax99p9 [mm]"},
        {"Bunch6dT_twiss_emitt_x_set", "emitt_x [mm mrad, normalised rms; finite, not below 0]"},
        {"Bunch6dT_twiss_emitt_y_set", "emitt_y [mm mrad, normalised rms; finite, not below 0]"},
        {"Bunch6dT_twiss_emitt_z_set", "emitt_z [mm ‰, normalised rms; finite, not below 0]"},
        {"Bunch6dT_twiss_beta_x_set", "beta_x [m; finite, not below 0; 0: the plane not drawn]"},
        {"Bunch6dT_twiss_beta_y_set", "beta_y [m; finite, not below 0; 0: the plane not drawn]"},
        {"Bunch6dT_twiss_beta_z_set", "beta_z [mm/‰; finite, not below 0]"},
        {"Bunch6dT_twiss_sigma_z_set", "sigma_z [mm; finite; below 0: uniform, of that full width]"},
        {"Bunch6dT_twiss_sigma_pz_set", "sigma_pz [‰; finite; below 0: uniform, of that full width]"},
        {"Bunch6dT_twiss_disp_x_set", "disp_x [mm/‰; finite]"},
        {"Bunch6dT_twiss_disp_px_set", "disp_px [mrad/‰; finite]"},
        {"Bunch6dT_twiss_disp_y_set", "disp_y [mm/‰; finite]"},
        {"Bunch6dT_twiss_disp_py_set", "disp_py [mrad/‰; finite]"},
        {"Bunch6dT_twiss_disp_z_set", "disp_z [mm/‰; finite]"},
        {"Bunch6dT_twiss_alpha_x_set", "alpha_x [1; finite]"},
        {"Bunch6dT_twiss_alpha_y_set", "alpha_y [1; finite]"},
        {"Bunch6dT_twiss_alpha_z_set", "alpha_z [1; finite]"},
        {"Bunch6dT_info_alpha_x_set", "alpha_x [1]"},
        {"Bunch6dT_info_alpha_y_set", "alpha_y [1]"},
        {"Bunch6dT_info_alpha_z_set", "alpha_z [1]"},
        {"Bunch6dT_info_disp_px_set", "disp_px [1: Px per Pz, rad per unit relative momentum deviation]"},
        {"Bunch6dT_info_disp_py_set", "disp_py [1: Py per Pz, rad per unit relative momentum deviation]"},
        {"Bunch6dT_info_emitt_6d_set", "emitt_6d [mm mrad: sixth root of the 6-d covariance determinant, normalised]"},
        {"Bunch6dT_info_mean_Sx_set", "mean_Sx [unit spin]"},
        {"Bunch6dT_info_mean_Sy_set", "mean_Sy [unit spin]"},
        {"Bunch6dT_info_mean_Sz_set", "mean_Sz [unit spin]"},
        {"Bunch6dT_info_transmission_set", "transmission [real particles]"},
        {"Bunch6dT_info::get_bunch_info() const", "", "[t mm/c, mean_X mm, mean_Y mm, emitt_x, emitt_y mm mrad]"},
    });
}
