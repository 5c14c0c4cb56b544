"""Classes a script extends in Python: fields, elements, collective effects
and visitors called back during tracking and walks."""
import gc
import weakref

import numpy as np
import pytest

import _Halvex
import halvex as hx

MP = 938.272  # proton mass, MeV/c^2


def proton_bunch(Pc=(100.0, 200.0, 300.0), x=0.0):
    n = len(Pc)
    M = np.zeros((n, 6))
    M[:, 0] = x
    M[:, 5] = Pc
    return hx.Bunch6d(MP, 1.0, 1.0, M)


def phase_space(bunch):
    return bunch.get_phase_space("%x %xp %y %yp %t %Pc")


@pytest.fixture
def stderr(capfd):
    hx.Lattice().track(hx.Bunch6d())  # a tracking run resets the duplicate-line filter
    capfd.readouterr()
    yield lambda: capfd.readouterr().err


@pytest.fixture
def threads():
    saved = _Halvex.cvar.number_of_threads
    def set_threads(n):
        _Halvex.cvar.number_of_threads = min(n, _Halvex.cvar.max_number_of_threads)
    yield set_threads
    _Halvex.cvar.number_of_threads = saved


class UniformEz(hx.UserField):
    """Ez = 1e6 V/m over its length."""
    calls = 0

    def get_field(self, x, y, z, t):
        UniformEz.calls += 1
        return np.array([0.0, 0.0, 1e6]), np.zeros(3)


@pytest.mark.parametrize("n_threads", [1, 4])
def test_user_field_accelerates_like_a_constant_field(threads, n_threads):
    threads(n_threads)
    L = 1.0
    user = UniformEz(L)
    user.set_nsteps(20)
    reference = hx.ConstantField(L)
    reference.set_static_Efield(0.0, 0.0, 1e6)
    reference.set_nsteps(20)
    out = {}
    for name, element in (("user", user), ("reference", reference)):
        line = hx.Lattice()
        line.append(element)
        out[name] = phase_space(line.track(proton_bunch()))
    Pc0 = np.array([100.0, 200.0, 300.0])
    E1 = np.hypot(Pc0, MP) + 1.0  # qEL = 1 MeV
    np.testing.assert_allclose(out["user"][:, 5], np.sqrt(E1**2 - MP**2), rtol=1e-9)
    np.testing.assert_allclose(out["user"], out["reference"], rtol=1e-9, atol=1e-9)


def test_user_field_gives_the_same_bits_at_any_thread_count(threads):
    results = []
    for n in (1, 4):
        threads(n)
        line = hx.Lattice()
        line.append(UniformEz(0.5))
        results.append(phase_space(line.track(proton_bunch())))
    np.testing.assert_array_equal(results[0], results[1])


def test_user_field_direct_calls():
    f = _Halvex.new_UserField(None, 2.5)
    E, B = _Halvex.UserField_get_field(f, 0, 0, 0, 0)
    assert E.shape == (3,) and B.shape == (3,) and not E.any() and not B.any()
    _Halvex.GenericField_set_length(f, 1.0)
    assert _Halvex.UserField_get_length(f) == 2.5
    g = UniformEz(1.0)
    g.set_length(3.0)  # no set_length of its own: the library's, no recursion
    assert g.get_length() == 1.0


@pytest.mark.parametrize("value, mended", [
    ((np.zeros(3), np.zeros(3), np.zeros(3)), False),  # a malformed pair: message, zero field
    ((np.zeros(2), np.zeros(3)), False),
    ((["a", "b", "c"], np.zeros(3)), True),  # NumPy cannot read it: tracking stops
])
def test_user_field_malformed_results(stderr, value, mended):
    class Odd(hx.UserField):
        def get_field(self, x, y, z, t):
            return value
    line = hx.Lattice()
    line.append(Odd(1.0))
    if mended:
        with pytest.raises(TypeError) as caught:
            line.track(proton_bunch())
        assert str(caught.value) == "SWIG director type mismatch in output value of type 'FieldPair'"
        assert "tracking is interrupted" in stderr()
    else:
        out = phase_space(line.track(proton_bunch()))
        np.testing.assert_allclose(out[:, 5], [100.0, 200.0, 300.0], rtol=1e-12)
        assert "Return value must be a tuple (Numpy array, Numpy array).\n" in stderr()


def test_user_field_raising_reaches_the_caller_as_itself(stderr):
    class Broken(hx.UserField):
        def get_field(self, x, y, z, t):
            raise ZeroDivisionError("no field here")
    line = hx.Lattice()
    line.append(Broken(1.0))
    with pytest.raises(ZeroDivisionError, match="no field here"):
        line.track(proton_bunch())
    assert stderr().endswith("tracking is interrupted\n")


class Shift(hx.UserElement):
    """Adds 1 mm to x forward, takes it back backward."""
    def __init__(self, length):
        super().__init__(length)
        self.calls = []

    def track(self, bunch):
        self.calls.append(bunch.size())
        for i in range(bunch.size()):
            p = bunch.get_particle(i)
            p.x += 1.0

    def btrack(self, bunch):
        for i in range(bunch.size()):
            bunch.get_particle(i).x -= 1.0


def test_user_element_tracks_forward_and_backward():
    line = hx.Lattice()
    element = Shift(2.0)
    line.append_ref(element)
    out = line.track(proton_bunch(x=0.5))
    np.testing.assert_allclose(phase_space(out)[:, 0], 1.5)
    assert out.get_S() == pytest.approx(2.0)
    back = line.btrack(out)
    np.testing.assert_allclose(phase_space(back)[:, 0], 0.5)
    assert back.get_S() == pytest.approx(0.0)


def test_user_element_called_once_per_bunch_in_order():
    element = Shift(1.0)
    line = hx.Lattice()
    line.append_ref(element)
    beam = hx.Beam()
    for n in (1, 2, 3):
        beam.append(proton_bunch(Pc=[100.0] * n))
    line.track(beam)
    assert element.calls == [1, 2, 3]


def test_user_element_without_btrack(stderr):
    class ForwardOnly(hx.UserElement):
        def track(self, bunch):
            pass
    line = hx.Lattice()
    line.append(ForwardOnly(2.0))
    out = line.btrack(proton_bunch(x=0.5))
    assert "btrack(Bunch6d) must be overridden in UserElement subclass\n" in stderr()
    np.testing.assert_allclose(phase_space(out)[:, 0], 0.5)
    assert out.get_S() == pytest.approx(-2.0)


@pytest.mark.parametrize("value, expected", [("2", None), (2, 2.0), (2.5, 2.5), (True, 1.0)])
def test_user_element_length_from_python(value, expected):
    class Sized(hx.UserElement):
        def get_length(self):
            return value
    line = hx.Lattice()
    if expected is None:
        with pytest.raises(TypeError) as caught:
            line.append(Sized(1.0))
            line.get_length()
        assert str(caught.value) == "SWIG director type mismatch in output value of type 'double'"
    else:
        line.append(Sized(1.0))
        assert line.get_length() == expected
    # asked by the subclass itself: the stored length, no upcall
    assert _Halvex.UserElement_get_length(Sized(1.0)) == 1.0


def test_user_element_calling_its_base_gets_the_message(stderr):
    class Polite(hx.UserElement):
        def track(self, bunch):
            hx.UserElement.track(self, bunch)
    line = hx.Lattice()
    line.append(Polite(1.0))
    line.track(proton_bunch())
    assert "track(Bunch6d) must be overridden in UserElement subclass\n" in stderr()


def test_clone_in_a_lattice_keeps_the_python_object_alive():
    element = Shift(1.0)
    probe = weakref.ref(element)
    line = hx.Lattice()
    line.append(element)  # a clone
    del element
    gc.collect()
    assert probe() is not None
    out = line.track(proton_bunch(x=0.0))
    np.testing.assert_allclose(phase_space(out)[:, 0], 1.0)
    del line
    gc.collect()
    assert probe() is None


@pytest.mark.parametrize("make", [lambda: Shift(1.0), lambda: UniformEz(1.0),
                                  lambda: ConstantPush(), lambda: Recorder()])
def test_unheld_instances_are_freed(make):
    obj = make()
    probe = weakref.ref(obj)
    del obj
    gc.collect()
    assert probe() is None


def test_disowned_instance_lives_on():
    obj = Shift(1.0)
    _Halvex.disown_UserElement(obj)
    probe = weakref.ref(obj)
    del obj
    gc.collect()
    assert probe() is not None


class ConstantPush(hx.UserEffect):
    """A constant force along z on every selected particle (MeV/m)."""
    def __init__(self, F=(0.0, 0.0, 0.5)):
        super().__init__()
        self.F = np.array(F)
        self.dS = []

    def compute_force(self, bunch, S, dS):
        self.dS.append(dS)
        return np.tile(self.F, (bunch.size(), 1))


@pytest.mark.parametrize("cfx", [1, 3, 4])
def test_user_effect_constant_force_over_the_kick_lengths(cfx):
    L = 2.0
    effect = ConstantPush()
    drift = hx.Drift(L)
    drift.set_nsteps(4)
    drift.set_cfx_nsteps(cfx)
    drift.add_collective_effect(effect)  # a clone calling the same object
    line = hx.Lattice()
    line.append(drift)
    out = phase_space(line.track(proton_bunch()))
    # the effect sees each event's interval; the first and last kicks take
    # the shares A and 1 - A of theirs, A = floor(N/c) / floor(2N/c)
    N = 4
    A = (N // cfx) / (2 * N // cfx)
    weights = [A] + [1.0] * (cfx - 1) + [1.0 - A]
    kicks = [w * dS / 1000.0 for w, dS in zip(weights, effect.dS)]  # m
    assert len(effect.dS) == cfx + 1
    assert sum(kicks) == pytest.approx(L, rel=1e-14)
    expected = proton_bunch()
    F = np.tile(effect.F, (3, 1))
    for length in kicks:
        expected.kick(F, length)
    np.testing.assert_allclose(out[:, 5], phase_space(expected)[:, 5], rtol=1e-14)
    assert (out[:, 5] > [100.0, 200.0, 300.0]).all()


def test_user_effect_secondaries_are_appended_and_taken_over():
    given = []

    class Emitter(hx.UserEffect):
        def compute_force(self, bunch, S, dS):
            extra = proton_bunch(Pc=[50.0])
            given.append(extra)
            return np.zeros((bunch.size(), 3)), extra

    drift = hx.Drift(1.0)
    drift.set_cfx_nsteps(1)
    drift.add_collective_effect(Emitter())
    line = hx.Lattice()
    line.append(drift)
    out = line.track(proton_bunch())
    assert out.size() == 3 + len(given) and len(given) == 2
    assert all(b.size() == 0 for b in given)


def test_user_effect_list_of_two_rows_is_taken_for_a_pair(stderr):
    class Rows(hx.UserEffect):
        def compute_force(self, bunch, S, dS):
            return [[0.0, 0.0, 1.0], [0.0, 0.0, 1.0]]

    drift = hx.Drift(1.0)
    drift.set_cfx_nsteps(1)
    drift.add_collective_effect(Rows())
    line = hx.Lattice()
    line.append(drift)
    with pytest.raises(TypeError) as caught:
        line.track(proton_bunch(Pc=[100.0, 200.0]))
    assert str(caught.value) == "Second element of the tuple must be a Bunch6d."
    assert "tracking is interrupted" in stderr()


@pytest.mark.parametrize("result, message", [
    (lambda n: np.zeros((n, 4)), "error: The force matrix must be a 3-column Numpy array.\n"),
    (lambda n: np.zeros((n, 3, 1)), "error: NumPy array must be 2-dimensional.\n"),
    (lambda n: np.zeros((n + 1, 3)), "error: in UserEffect() the returned force must be a 3-column matrix with "
     "as many rows as particles in the bunch (Odd returned 4 rows of 3 columns for 3 particles)\n"),
    # rows for what the lent bunch became, not for the particles the library holds
    ("shrink", "error: in UserEffect() the returned force must be a 3-column matrix with "
     "as many rows as particles in the bunch (Odd returned 1 rows of 3 columns for 3 particles)\n"),
])
def test_user_effect_malformed_forces_cost_the_force_only(stderr, result, message):
    class Odd(hx.UserEffect):
        def compute_force(self, bunch, S, dS):
            if result == "shrink":
                bunch.resize(1)
                return np.full((1, 3), 1e3)
            return result(bunch.size())
    drift = hx.Drift(1.0)
    drift.set_cfx_nsteps(1)
    drift.add_collective_effect(Odd())
    line = hx.Lattice()
    line.append(drift)
    out = phase_space(line.track(proton_bunch()))
    np.testing.assert_array_equal(out[:, 5], [100.0, 200.0, 300.0])  # tracking went on, no force
    assert message in stderr()


@pytest.mark.parametrize("kind", ["effect", "element"])
def test_a_lent_bunch_kept_past_its_call_is_detached(kind):
    kept = []

    class KeepsEffect(hx.UserEffect):
        def compute_force(self, bunch, S, dS):
            kept.append(bunch)
            return np.zeros((bunch.size(), 3))

    class KeepsElement(hx.UserElement):
        def track(self, bunch):
            kept.append(bunch)

    element = hx.Quadrupole(0.5, 100.0, 1.0)
    element.set_cfx_nsteps(1)
    if kind == "effect":
        element.add_collective_effect(KeepsEffect())
    else:
        element = KeepsElement(0.5)
    line = hx.Lattice()
    line.append(element)
    line.track(proton_bunch())
    del line, element
    gc.collect()
    for use in (lambda b: b.size(), lambda b: b.resize(3), lambda b: b.get_phase_space("%x")):
        with pytest.raises(IndexError, match="the container of this item no longer exists"):
            use(kept[0])


@pytest.mark.parametrize("kind", ["field", "element", "visitor"])
def test_python_object_deleted_while_the_library_holds_it_is_named(stderr, kind):
    class MyField(hx.UserField):
        def get_field(self, x, y, z, t):
            return np.zeros(3), np.zeros(3)

    class MyElement(hx.UserElement):
        pass  # its track is the base's, reached through its wrapper

    class MyVisitor(hx.UserVisitor):
        def visit(self, element):
            _Halvex.delete_UserVisitor(self)  # its own Python side, inside the walk

    line = hx.Lattice()
    line.append(hx.Drift(1.0))
    if kind == "visitor":
        call, name, cls, method = lambda: line.accept(MyVisitor()), "MyVisitor", "UserVisitor", "should_stop"
    else:
        placed = MyField(0.5) if kind == "field" else MyElement(0.5)
        line.append(placed)
        getattr(_Halvex, "delete_" + type(placed).__mro__[1].__name__)(placed)
        call, method = lambda: line.track(proton_bunch()), "get_length" if kind == "field" else "track"
        name, cls = type(placed).__name__, type(placed).__mro__[1].__name__
    with pytest.raises(RuntimeError) as caught:
        call()
    assert str(caught.value) == (f"{name} (a {cls}) was deleted from Python (delete_{cls}) while the library "
                                 f"still holds it: its '{method}' cannot be called")


def test_user_effect_no_selected_particle_passes_silently(stderr):
    class Quiet(hx.UserEffect):
        def compute_force(self, bunch, S, dS):
            assert bunch.size() == 0
            return np.zeros((0, 3))
    drift = hx.Drift(1.0)
    drift.set_cfx_nsteps(1)
    drift.add_collective_effect(Quiet())
    line = hx.Lattice()
    line.append(drift)
    line.track(hx.Bunch6d())
    # The track of nobody says so itself; the effect adds nothing.
    assert stderr() == "warning: Lattice::track(): the bunch holds no particle, so nothing is tracked\n"


@pytest.mark.parametrize("value, text", [
    (None, "Expected a tuple of (NumPy array, Bunch6d)"),
    ((np.zeros((1, 3)), 1), "Second element of the tuple must be a Bunch6d."),
    ((["a", "b", "c"], hx.Bunch6d()), "SWIG director type mismatch in output value of type 'MatrixNd'"),
])
def test_user_effect_unreadable_results_raise(value, text):
    class Odd(hx.UserEffect):
        def compute_force(self, bunch, S, dS):
            return value
    with pytest.raises(TypeError) as caught:
        _Halvex.CollectiveEffect_compute_force(Odd(), proton_bunch(Pc=[100.0]), 0.0, 1.0)
    assert str(caught.value) == text


def test_user_effect_base_from_the_override(stderr):
    class Polite(hx.UserEffect):
        def compute_force(self, bunch, S, dS):
            return hx.UserEffect.compute_force(self, bunch, S, dS)
    F, secondaries = _Halvex.CollectiveEffect_compute_force(Polite(), proton_bunch(), 0.0, 1.0)
    assert F.shape == (0, 0) and secondaries.size() == 0
    assert "compute_force(Bunch6d, S_mm, dS_mm ) must be overridden in UserEffect subclass\n" in stderr()


UE_PROTOTYPES = ("Wrong number or type of arguments for overloaded function 'CollectiveEffect_compute_force'.\n"
                 "  Possible C/C++ prototypes are:\n"
                 "    CollectiveEffect::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double,ParticleSelector const &)\n"
                 "    CollectiveEffect::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double)\n"
                 "    CollectiveEffect::compute_force(std::valarray< MatrixNd > &,BeamT const &,double)\n"
                 "    CollectiveEffect::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)\n"
                 "    CollectiveEffect::compute_force(MatrixNd &,Bunch6d const &,double,double)\n"
                 "    CollectiveEffect::compute_force(MatrixNd &,Bunch6dT const &,double)\n"
                 "    CollectiveEffect::compute_force(Bunch6d const &,double,double)\n"
                 "    CollectiveEffect::compute_force(Bunch6d const &,double)\n"
                 "    CollectiveEffect::compute_force(Bunch6d const &)\n"
                 "    CollectiveEffect::compute_force(Bunch6dT const &,double)\n"
                 "    CollectiveEffect::compute_force(Bunch6dT const &)\n")


class Recorder(hx.UserEffect):
    """Records the step values it is given; a unit force along x."""
    def __init__(self):
        super().__init__()
        self.seen = []

    def compute_force(self, bunch, *steps):
        self.seen.append((type(bunch).__name__, steps))
        return np.tile([1.0, 0.0, 0.0], (bunch.size(), 1))


def bunchT():
    return hx.Bunch6dT(MP, 1.0, 1.0, np.zeros((2, 6)) + [0, 0, 0, 0, 0, 100.0])


@pytest.mark.parametrize("args, seen, rows", [
    (lambda: (proton_bunch(), 5.0, 2.0), ("Bunch6d", (5.0, 2.0)), 3),
    (lambda: (proton_bunch(), 5.0), ("Bunch6d", (5.0, 0.0)), 3),
    (lambda: (proton_bunch(),), ("Bunch6d", (0.0, 0.0)), 3),
    (lambda: (bunchT(), 7.0), ("Bunch6dT", (7.0,)), 2),
    (lambda: (bunchT(),), ("Bunch6dT", (0.0,)), 2),
])
def test_collective_effect_compute_force_variants(args, seen, rows):
    effect = Recorder()
    F, secondaries = _Halvex.CollectiveEffect_compute_force(effect, *args())
    assert effect.seen == [seen]
    np.testing.assert_array_equal(F, np.tile([1.0, 0.0, 0.0], (rows, 1)))
    assert secondaries.size() == 0


@pytest.mark.parametrize("args, first", [
    ((), None),
    ((1.0,), "in method 'CollectiveEffect_compute_force', argument 2 of type 'Bunch6dT const &'"),
    ((None,), "invalid null reference in method 'CollectiveEffect_compute_force', argument 2 of type 'Bunch6dT const &'"),
    ((np.zeros((3, 3)), 1.0, 2.0), "in method 'CollectiveEffect_compute_force', argument 2 of type 'std::valarray< MatrixNd > &'"),
    ((1, 2, 3, 4, 5, 6), "CollectiveEffect_compute_force expected at most 6 arguments, got 7"),
])
def test_collective_effect_compute_force_messages(args, first):
    with pytest.raises(TypeError) as caught:
        _Halvex.CollectiveEffect_compute_force(Recorder(), *args)
    text = str(caught.value)
    if first is None:
        assert text == UE_PROTOTYPES
    else:
        assert text == first + "\nAdditional information:\n" + UE_PROTOTYPES


def test_empty_force_gives_a_0_by_0_array(stderr):
    F, secondaries = _Halvex.CollectiveEffect_compute_force(_Halvex.new_UserEffect(None), proton_bunch())
    assert F.shape == (0, 0)


class Walker(hx.UserVisitor):
    def __init__(self, stop_after=None):
        super().__init__()
        self.seen = []
        self.stop_after = stop_after

    def visit(self, element):
        self.seen.append(type(element).__name__)

    def should_stop(self):
        return self.stop_after is not None and len(self.seen) >= self.stop_after


def three_drifts():
    line = hx.Lattice()
    for _ in range(3):
        line.append(hx.Drift(1.0))
    return line


@pytest.mark.parametrize("stop_after, seen", [
    (None, ["Lattice", "Drift", "Drift", "Drift"]),
    (2, ["Lattice", "Drift"]),
])
def test_visitor_walks_in_order(stop_after, seen):
    v = Walker(stop_after)
    v.process(three_drifts())
    assert v.seen == seen
    w = Walker(stop_after)
    three_drifts().accept(w)
    assert w.seen == seen


def test_visitor_should_stop_must_return_a_bool():
    class Bad(Walker):
        def should_stop(self):
            return 1
    with pytest.raises(TypeError) as caught:
        Bad().process(three_drifts())
    assert str(caught.value) == "SWIG director type mismatch in output value of type 'bool'"


def test_visitor_error_ends_the_walk():
    class Raising(Walker):
        def visit(self, element):
            super().visit(element)
            if len(self.seen) == 2:
                raise ValueError("enough")
    v = Raising()
    with pytest.raises(ValueError, match="enough"):
        v.process(three_drifts())
    assert v.seen == ["Lattice", "Drift"]


def test_plain_visitor_reports_every_visit(stderr):
    line = hx.Lattice()
    line.append(hx.Drift(1.0))
    line.append(hx.Drift(1.0))
    _Halvex.HVX_error_reset() if hasattr(_Halvex, "HVX_error_reset") else None
    hx.UserVisitor().process(line)
    err = stderr()
    # the duplicate-line filter lets the first of three identical lines through
    assert err.count("UserVisitor::visit(Element ) must be overridden in UserVisitor subclass\n") >= 1
    v = hx.UserVisitor()
    v.stop_at(line)
    assert v.should_stop() is False


def test_visitor_without_visit_does_not_recurse(stderr):
    class Lazy(hx.UserVisitor):
        pass
    Lazy().process(three_drifts())
    assert "must be overridden in UserVisitor subclass" in stderr()


def test_visitor_sees_user_elements_as_none():
    line = hx.Lattice()
    line.append(Shift(1.0))
    v = Walker()
    v.process(line)
    assert v.seen == ["Lattice", "NoneType"]


def overload(name, prototypes):
    return (f"Wrong number or type of arguments for overloaded function '{name}'.\n"
            "  Possible C/C++ prototypes are:\n" + "".join(f"    {p}\n" for p in prototypes))


@pytest.mark.parametrize("call, text", [
    (lambda: _Halvex.new_UserElement(None, "x"),
     "in method 'new_UserElement', argument 2 of type 'double'\nAdditional information:\n"
     + overload("new_UserElement", ["UserElement::UserElement(double)", "UserElement::UserElement(PyObject *)"])),
    (lambda: _Halvex.new_UserField(None, "x"),
     "in method 'new_UserField', argument 2 of type 'double'\nAdditional information:\n"
     + overload("new_UserField", ["UserField::UserField(double)", "UserField::UserField(PyObject *)"])),
    (lambda: _Halvex.UserEffect_compute_force(_Halvex.new_UserEffect(None), 1, 2, 3, 4, 5, 6),
     "UserEffect_compute_force expected at most 6 arguments, got 7\nAdditional information:\n"
     + overload("UserEffect_compute_force", [
         "UserEffect::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
         "UserEffect::compute_force(MatrixNd &,Bunch6d const &,double,double)",
         "UserEffect::compute_force(MatrixNd &,Bunch6dT const &,double)",
         "UserEffect::compute_force(Bunch6d const &,double,double)",
         "UserEffect::compute_force(Bunch6dT const &,double)"])),
    (lambda: _Halvex.UserVisitor_process(_Halvex.new_UserVisitor(None), None),
     "in method 'UserVisitor_process', argument 2 of type 'Volume *'\nAdditional information:\n"
     + overload("UserVisitor_process", ["UserVisitor::process(Lattice *)", "UserVisitor::process(Volume *)"])),
    (lambda: _Halvex.UserVisitor_visit(_Halvex.new_UserVisitor(None), None),
     "in method 'UserVisitor_visit', argument 2 of type 'Element *'\nAdditional information:\n"
     + overload("UserVisitor_visit", ["UserVisitor::visit(Element *)", "UserVisitor::visit(Lattice *)",
                                      "UserVisitor::visit(std::shared_ptr< Element >)"])),
    (lambda: _Halvex.UserElement_track(hx.Drift(1.0), proton_bunch()),
     "in method 'UserElement_track', argument 1 of type 'UserElement *'"),
    (lambda: _Halvex.UserElement_btrack(_Halvex.new_UserElement(None), None),
     "invalid null reference in method 'UserElement_btrack', argument 2 of type 'Bunch6d &'"),
    (lambda: _Halvex.UserField_get_field(_Halvex.new_UserField(None), 0, "y", 0, 0),
     "in method 'UserField_get_field', argument 3 of type 'double'"),
    (lambda: _Halvex.UserVisitor_should_stop(hx.Drift(1.0)),
     "in method 'UserVisitor_should_stop', argument 1 of type 'UserVisitor const *'"),
    (lambda: _Halvex.disown_UserEffect(hx.Drift(1.0)),
     "in method 'disown_UserEffect', argument 1 of type 'UserEffect *'"),
])
def test_messages(call, text):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == text


def test_director_method_error_and_missing_base_init():
    class Broken(hx.UserEffect):
        def compute_force(self, bunch, S, dS):
            raise KeyError("k")
    with pytest.raises(KeyError):
        _Halvex.CollectiveEffect_compute_force(Broken(), proton_bunch(), 0.0, 1.0)
    # from the subclass itself: the library's default, not the override
    F, secondaries = _Halvex.UserEffect_compute_force(Broken(), proton_bunch(), 0.0, 1.0)
    assert F.shape == (0, 0)

    class Forgot(hx.UserElement):
        def __init__(self):
            pass  # no UserElement.__init__: no library object behind it
    with pytest.raises(TypeError, match="argument 1 of type 'UserElement const \\*'"):
        _Halvex.UserElement_get_length(Forgot())
