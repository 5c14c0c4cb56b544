/*
 * Connects UserEffect to Python in both directions. When tracking needs a force, UserEffect's
 * per-bunch form calls the virtual convenience form, whose override here lends the scratch bunch
 * to Python, calls the subclass's compute_force and turns the result back into a matrix and
 * secondaries. In the other direction, the registered methods let Python construct the effect and
 * call its forms. They first check whether the call comes from the effect's own Python object,
 * because a virtual call would then lead straight back into the Python method that made it.
 */
#include <optional>

#include "core/hvx.hpp"
#include "elements/extensions/user_effect.hpp"
#include "python/directors.hpp"
#include "python/registration.hpp"

using namespace hvxpy;

namespace {

// The force and the secondaries a Python compute_force returns. Values that
// cannot be read at all stop tracking (a TypeError); a force of the wrong
// shape is reported and gives no force at this event.
template <class Bunch>
std::pair<MatrixNd, Bunch> read_force_result(PyObject *result, const char *bunch_name, const char *pair_name) {
    PyObject *force_object = nullptr, *bunch_object = nullptr;
    // A negative return means the result could not be taken apart into a force and a bunch;
    // neither pointer is used in that case.
    if (split_force_result(result, bunch_name, &force_object, &bunch_object) < 0)
        throw Swig::DirectorTypeMismatchException(pair_name);
    // The dimensions are looked at before the full conversion, so that an unreadable force throws
    // while a readable one of the wrong rank is only reported.
    const int dimensions = python_array_dimensions(force_object);
    if (dimensions < 0) {
        // The C++ exception replaces the Python error, so none may stay pending beside it.
        PyErr_Clear();
        throw Swig::DirectorTypeMismatchException("in output value of type 'MatrixNd'");
    }
    // A plain number has 0 dimensions and a three-level nested list has 3: both are reported. A
    // flat list has 1 and goes on to the converter below.
    if (dimensions == 0 || dimensions > 2) {
        HVX::error() << "NumPy array must be 2-dimensional.\n";
        // The force has no rows here. spread_force has already zeroed its matrix and then reports
        // the mismatch as well, for example 0 rows for 5 particles, unless no particle was
        // selected.
        return {MatrixNd(), Bunch()};
    }
    MatrixNd force;
    // Stays empty when the result holds no bunch, which is passed on as an empty one rather than
    // as a failure.
    std::optional<Bunch> secondary;
    if (convert_compute_force_result(result, bunch_name, force, secondary) < 0)
        throw Swig::DirectorTypeMismatchException(pair_name);
    if (!secondary)
        return {std::move(force), Bunch()};
    // the library takes the particles over: the Python bunch is left empty
    void *p = nullptr;
    // Cleared only after the conversion has filled `secondary`; earlier, the particles would be
    // lost. The object may be the lent scratch bunch itself if Python returned it, so its size
    // cannot be relied on after the call.
    if (convert_python_to_pointer_not_none(bunch_object, &type_info_of<Bunch>(), &p) == OK && p)
        static_cast<Bunch *>(p)->get_particles().clear();
    return {std::move(force), std::move(*secondary)};
}

// The C++ side of a Python subclass instance. Only the two convenience forms go to Python;
// selecting particles and spreading the rows stay in UserEffect.
class SwigDirector_UserEffect : public UserEffect, public Swig::Director {
public:
    explicit SwigDirector_UserEffect(PyObject *self) : Swig::Director(self) {}

    // Without this override a clone would be a plain UserEffect, and the Python compute_force
    // would no longer be reached.
    std::shared_ptr<CollectiveEffect> clone() const override {
        return std::make_shared<SwigDirector_UserEffect>(*this);
    }
    std::string name_in_messages() const override { return python_class_name("UserEffect"); }
    using UserEffect::compute_force;
    std::pair<MatrixNd, Bunch6d> compute_force(const Bunch6d &bunch, double S, double dS) override {
        refuse_python_after_error();
        // Lent takes a mutable bunch, hence the cast: Python sees the bunch itself and can change
        // it. `lent` is declared before `result` and so outlives it.
        Lent lent(const_cast<Bunch6d &>(bunch));
        PyObject *args = Py_BuildValue("(Odd)", lent.get(), S, dS);
        // A null tuple means that Python has already set an error, which this exception carries
        // out through the C++ callers.
        if (!args)
            throw python_error_already_set{};
        PythonReference result(call_python("UserEffect", "compute_force", args));
        // Read while `result` still holds the returned object, since the force and bunch pointers
        // are taken from it.
        return read_force_result<Bunch6d>(result.object, "Bunch6d",
                                          "in output value of type 'std::pair< MatrixNd,Bunch6d >'");
    }
    std::pair<MatrixNd, Bunch6dT> compute_force(const Bunch6dT &bunch, double dt) override {
        refuse_python_after_error();
        Lent lent(const_cast<Bunch6dT &>(bunch));
        // One double instead of two: the time form has only the step, so the Python method can
        // tell the forms apart by argument count or bunch type.
        PyObject *args = Py_BuildValue("(Od)", lent.get(), dt);
        if (!args)
            throw python_error_already_set{};
        PythonReference result(call_python("UserEffect", "compute_force", args));
        return read_force_result<Bunch6dT>(result.object, "Bunch6dT",
                                           "in output value of type 'std::pair< MatrixNd,Bunch6dT >'");
    }
};

// UserEffect's own operation when called from the subclass itself.
UserEffect &dispatch(PythonSelf<UserEffect> self, bool &own) {
    // True for a call such as super().compute_force(...) inside the subclass. The callers then use
    // a qualified, non-virtual call, which keeps the override from calling itself without end.
    own = called_from_own_python_object(self.object, self.python);
    return self.object;
}

} // namespace

void add_user_effect_functions(FunctionTable &t) {
    t.shared_class<UserEffect>("UserEffect").bases<CollectiveEffect>();
    register_director_class<UserEffect>();
    // None stands for a plain UserEffect with no Python methods behind it; any other object gets a
    // director that calls back into it.
    t.constructor<UserEffect>("new_UserEffect", [](PyObject *self) -> UserEffect * {
        if (self == Py_None)
            return new UserEffect();
        return new SwigDirector_UserEffect(self);
    });
    add_disown_function<UserEffect>(t, "disown_UserEffect");
    using Self = PythonSelf<UserEffect>;
    using Pair = std::tuple<MatrixNd, Bunch6d>;
    using PairT = std::tuple<MatrixNd, Bunch6dT>;
    t.method("UserEffect_compute_force", overloads(
        candidate("UserEffect::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
                  [](Self self, MatrixNd &F, const Bunch6d &b, double S, double dS, const ParticleSelector &sel) {
                      bool own;
                      UserEffect &e = dispatch(self, own);
                      // Even the qualified call reaches Python: it selects the particles and then
                      // calls the convenience form virtually.
                      return own ? e.UserEffect::compute_force(F, b, S, dS, sel) : e.compute_force(F, b, S, dS, sel);
                  }),
        candidate("UserEffect::compute_force(MatrixNd &,Bunch6d const &,double,double)",
                  [](Self self, MatrixNd &F, const Bunch6d &b, double S, double dS) {
                      bool own;
                      UserEffect &e = dispatch(self, own);
                      const ParticleSelector sel;
                      return own ? e.UserEffect::compute_force(F, b, S, dS, sel) : e.compute_force(F, b, S, dS, sel);
                  }),
        candidate("UserEffect::compute_force(MatrixNd &,Bunch6dT const &,double)",
                  [](Self self, MatrixNd &F, const Bunch6dT &b, double dt) {
                      bool own;
                      UserEffect &e = dispatch(self, own);
                      const ParticleSelector sel;
                      return own ? e.UserEffect::compute_force(F, b, dt, sel) : e.compute_force(F, b, dt, sel);
                  }),
        candidate("UserEffect::compute_force(Bunch6d const &,double,double)",
                  [](Self self, const Bunch6d &b, double S, double dS) {
                      bool own;
                      UserEffect &e = dispatch(self, own);
                      // With `own` set, this runs the base form, which only reports that
                      // compute_force must be overridden and returns an empty matrix and bunch.
                      auto r = own ? e.UserEffect::compute_force(b, S, dS) : e.compute_force(b, S, dS);
                      return Pair(std::move(r.first), std::move(r.second));
                  })
            .tried_first(),
        candidate("UserEffect::compute_force(Bunch6dT const &,double)", [](Self self, const Bunch6dT &b, double dt) {
            bool own;
            UserEffect &e = dispatch(self, own);
            auto r = own ? e.UserEffect::compute_force(b, dt) : e.compute_force(b, dt);
            return PairT(std::move(r.first), std::move(r.second));
        })));
    t.argument_names({
        {"new_UserEffect", "self [passed by the class itself: call it without arguments]"},
        {"UserEffect::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
         argument_texts::bunch_force + argument_texts::over_dS + argument_texts::with_selector},
        {"UserEffect::compute_force(MatrixNd &,Bunch6d const &,double,double)",
         argument_texts::bunch_force + argument_texts::over_dS},
        {"UserEffect::compute_force(MatrixNd &,Bunch6dT const &,double)",
         argument_texts::bunch_force + argument_texts::over_dt},
        {"UserEffect::compute_force(Bunch6d const &,double,double)", "bunch, S [mm], dS [mm]"},
        {"UserEffect::compute_force(Bunch6dT const &,double)", "bunch, dt [mm/c]"},
    });
}
