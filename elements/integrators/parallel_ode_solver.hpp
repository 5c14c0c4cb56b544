#ifndef HALVEX_ELEMENTS_INTEGRATORS_PARALLEL_ODE_SOLVER_HPP
#define HALVEX_ELEMENTS_INTEGRATORS_PARALLEL_ODE_SOLVER_HPP

#include <vector>

#include <gsl/gsl_odeiv2.h>

// The choice of integrator for the particles' equations of motion, the
// tolerances of the adaptive GSL steppers, and one GSL driver per ODE system
// (one per worker thread). Drivers are never copied: a copy takes the
// settings only.
class Parallel_ODE_Solver {
public:
    enum Algorithm : int {
        ANALYTIC = 0, // uniform-field pushers, no driver
        LEAPFROG = 1, // kick-drift-kick, no driver
        RK2 = 2,      // own third-order step with a second-order error estimate
        RK4 = 3,
        RKF45 = 4,
        RKCK = 5,
        RK8PD = 6,
        MSADAMS = 7,
        YOSHIDA4 = 8, // own symplectic triple jump
    };

    int odeint_algorithm = RK4;
    // Owned; driver i serves system i. Mutable: a tracking call, const, may
    // make the driver of its thread when it first needs one.
    mutable std::vector<gsl_odeiv2_driver *> gsl_drivers;
    double odeint_epsabs = 1.0; // absolute tolerance, in each state component's unit
    double odeint_epsrel = 0.0; // relative tolerance
    // Internal steps a driver may take between two resets (one particle and
    // call) before it fails; C++ only.
    unsigned long odeint_max_steps = 1000000;

    Parallel_ODE_Solver() = default;
    Parallel_ODE_Solver(const Parallel_ODE_Solver &other)
        : odeint_algorithm(other.odeint_algorithm), odeint_epsabs(other.odeint_epsabs),
          odeint_epsrel(other.odeint_epsrel), odeint_max_steps(other.odeint_max_steps) {}
    Parallel_ODE_Solver &operator=(const Parallel_ODE_Solver &other) {
        odeint_algorithm = other.odeint_algorithm;
        odeint_epsabs = other.odeint_epsabs;
        odeint_epsrel = other.odeint_epsrel;
        odeint_max_steps = other.odeint_max_steps;
        return *this;
    }
    ~Parallel_ODE_Solver() { free_gsl_drivers(); }

    // Exact, case-sensitive keyword; false (with a message) leaves the setting.
    bool set_odeint_algorithm(const char *name);
    const char *get_odeint_algorithm() const;
    void set_odeint_epsabs(double e) { odeint_epsabs = e; }
    void set_odeint_epsrel(double e) { odeint_epsrel = e; }
    double get_odeint_epsabs() const { return odeint_epsabs; }
    double get_odeint_epsrel() const { return odeint_epsrel; }
    bool uses_gsl_driver() const { return odeint_algorithm > LEAPFROG; }

    // One driver per system; the systems must stay in place until the drivers
    // are freed. A driver that cannot be made: message, drivers freed,
    // std::bad_alloc.
    void init_gsl_drivers(const std::vector<gsl_odeiv2_system> &systems);
    void init_gsl_drivers(const std::vector<gsl_odeiv2_system> &systems, double epsabs, double epsrel);
    void free_gsl_drivers();
    // A driver of these settings for one system (which must stay in place
    // while it lives); nullptr when it cannot be made.
    gsl_odeiv2_driver *new_gsl_driver(const gsl_odeiv2_system &system) const;
};

#endif
