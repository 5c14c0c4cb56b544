/*
 * Exposes the integrator settings to Python: it fills a function table with a constructor, setters
 * and getters for the algorithm and the two tolerances, then attaches argument descriptions and
 * longer help texts under the same names. The setters only store a choice. Tolerances are capped
 * later, when drivers are made, and the rule that both may not be 0 is checked as a pass or track
 * begins, so Python code may call the setters in any order.
 */
#include "elements/integrators/parallel_ode_solver.hpp"
#include "python/directors.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_parallel_ode_solver_functions(FunctionTable &t) {
    t.shared_class<Parallel_ODE_Solver>("Parallel_ODE_Solver");
    // A new object holds settings alone: its driver vector starts empty, so constructing one makes
    // no GSL driver.
    t.constructor<Parallel_ODE_Solver>("new_Parallel_ODE_Solver", ctor<Parallel_ODE_Solver>());
    // None is refused as the wrong type: the library needs a keyword.
    t.method("Parallel_ODE_Solver_set_odeint_algorithm",
             [](Parallel_ODE_Solver &s, NotNone<const char *> name) { return s.set_odeint_algorithm(name); });
    t.method("Parallel_ODE_Solver_get_odeint_algorithm", &Parallel_ODE_Solver::get_odeint_algorithm);
    // Every field element takes these: refusals name the object's own class.
    using Self = PythonSelf<Parallel_ODE_Solver>;
    // The class name is used only inside this call, so the pointer from c_str() need not outlive
    // the statement. The domain check runs before the assignment: a refused value throws and the
    // old tolerance stays.
    t.method("Parallel_ODE_Solver_set_odeint_epsabs", [](Self s, double e) { s.object.set_odeint_epsabs(e, python_class_of(s.python).c_str()); });
    t.method("Parallel_ODE_Solver_set_odeint_epsrel", [](Self s, double e) { s.object.set_odeint_epsrel(e, python_class_of(s.python).c_str()); });
    // Returns the tolerance as set, not as applied: at the default it gives 1, while driver_epsabs
    // turns that into min(1, 1e-4) = 1e-4, or 1e-7 for msadams.
    t.method("Parallel_ODE_Solver_get_odeint_epsabs", &Parallel_ODE_Solver::get_odeint_epsabs);
    t.method("Parallel_ODE_Solver_get_odeint_epsrel", &Parallel_ODE_Solver::get_odeint_epsrel);
    // The keys repeat the names registered above and must change with them. The limits quoted are
    // typed by hand from the header's constants, so a changed constant needs its text changed too:
    // 1e-4 in t and Pz is 100 times the 1e-6 across.
    t.argument_names({
        {"Parallel_ODE_Solver_set_odeint_algorithm",
         "algorithm [rk4 (default), rk2, rkf45, rkck, rk8pd, msadams: adaptive; "
         "leapfrog, yoshida4, analytic: fixed steps, of their own in each of set_nsteps: "
         "analytic 32, leapfrog and yoshida4 4]",
         "known [bool; False for another name, the setting kept, after an error naming the algorithms]"},
        {"Parallel_ODE_Solver_get_odeint_algorithm", "", "algorithm"},
        {"Parallel_ODE_Solver_set_odeint_epsabs",
         "epsabs [mm, MeV/c, mm/c: the error allowed in one adaptive step, in each coordinate; default 1; "
         "a driver takes any above 1e-4 as 1e-4, an infinite one as every step whole; "
         "along S rk4, rkf45, rkck and rk8pd take at most 1e-6 / nsteps in x, y, Px, Py and 1e-4 / nsteps in "
         "t and Pz; msadams takes at most 1e-7; not below 0; 0 with epsrel 0 refused as an adaptive pass begins]"},
        {"Parallel_ODE_Solver_set_odeint_epsrel", "epsrel [1, per step, default 0; not below 0]"},
        {"new_Parallel_ODE_Solver", ""},
    });
    t.notes({{"Parallel_ODE_Solver_set_odeint_epsabs",
              "An adaptive integrator (rk4, rk2, rkf45, rkck, rk8pd, msadams) sizes its own\n"
              "steps so that each one's error, as its stages estimate it, stays below\n"
              "epsabs + epsrel |y| in each coordinate (mm, MeV/c, mm/c). It takes them\n"
              "within each of the element's set_nsteps steps (its length over nsteps),\n"
              "never past one's end: nsteps bounds the longest step, the tolerance sizes\n"
              "the steps inside. Along S the loosest tolerance of rk4, rkf45, rkck and\n"
              "rk8pd is shared among the element's steps (1e-6 mm and MeV/c over the\n"
              "element across, 1e-4 in t and Pz), so that the default single step of a\n"
              "magnet is resolved and more steps are never worse; a count coarser than\n"
              "an RF structure's own (ten a cell) shares it as its own. Through an\n"
              "undulator the share falls with its periods beyond five. In a uniform\n"
              "field (a ConstantField) the Runge-Kutta steps are bounded by how far the\n"
              "particle turns in each instead, and taken whole unless the tolerance is\n"
              "set below 1e-4."},
             {"new_Parallel_ODE_Solver", "The integrator settings that every field element has: a new one holds\n"
                                         "rk4, epsabs 1 and epsrel 0."}});
}
