import ctypes
import ctypes.util
import math

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import _Halvex as X
import halvex as H


def placement_rotation(roll, pitch, yaw):
    # pitch about x acts first, then yaw about y, then roll about z
    return Rotation.from_euler("xyz", [pitch, yaw, roll])


def field(v, p, t=0.0):
    E, B = X.Element_get_field(v, p[0], p[1], p[2], t)
    return np.asarray(E), np.asarray(B)


def uniform_B(length, B=(0.0, 0.0, 1.0), E=(0.0, 0.0, 0.0)):
    c = H.ConstantField(length)
    c.set_static_Bfield(*B)
    c.set_static_Efield(*E)
    return c


def offsets(e):
    return np.asarray(e.get_offsets()).ravel()


# ---- geometry


@pytest.mark.parametrize("reference, entrance", [("entrance", 1000.0), ("center", 800.0), ("exit", 600.0)])
def test_entrance_of_a_placed_element_and_its_exit_plane(reference, entrance):
    v = H.Volume()
    v.add_ref(uniform_B(0.4), 0, 0, 1, reference)
    inside = [entrance, entrance + 200.0, entrance + 399.999]
    outside = [entrance - 1e-3, entrance + 400.0]  # the exit plane belongs to the next element
    for z in inside:
        assert field(v, (0, 0, z))[1][2] == 1.0
    for z in outside:
        assert field(v, (0, 0, z))[1][2] == 0.0


@pytest.mark.parametrize(
    "roll, pitch, yaw",
    [(0, math.pi / 2, 0), (0, 0, math.pi / 2), (0, math.pi / 2, math.pi / 2), (0.3, 0, 0), (0.2, -0.4, 0.7)],
)
def test_axis_of_a_turned_element_follows_the_composed_rotation(roll, pitch, yaw):
    v = H.Volume()
    v.add_ref(uniform_B(0.5), 0.1, -0.2, 0.3, roll, pitch, yaw)
    R = placement_rotation(roll, pitch, yaw)
    axis = R.apply([0, 0, 1])
    origin = np.array([100.0, -200.0, 300.0])
    B = field(v, origin + 250.0 * axis)[1]
    np.testing.assert_allclose(B, axis, atol=1e-12)


def test_axis_directions_of_the_quarter_turns():
    cases = {(math.pi / 2, 0): (0, -1, 0), (0, math.pi / 2): (1, 0, 0), (math.pi / 2, math.pi / 2): (0, -1, 0)}
    for (pitch, yaw), axis in cases.items():
        v = H.Volume()
        v.add_ref(uniform_B(1.0), 0, 0, 0, 0, pitch, yaw)
        np.testing.assert_allclose(field(v, 500.0 * np.array(axis))[1], axis, atol=1e-12)


def test_summed_field_of_a_turned_displaced_quadrupole_is_the_rotated_field():
    q = H.Quadrupole(0.4, 1.0)
    roll, pitch, yaw = 0.3, -0.2, 0.5
    o = np.array([50.0, -30.0, 1200.0])
    v = H.Volume()
    v.set_static_Bfield(0.01, 0.0, 0.0)
    v.set_static_Efield(0.0, 2.0, 0.0)
    v.add_ref(q, *(o / 1000.0), roll, pitch, yaw)
    R = placement_rotation(roll, pitch, yaw)
    for local in ([3.0, 4.0, 100.0], [-7.0, 2.0, 350.0]):
        p = o + R.apply(local)
        u = R.inv().apply(p - o)  # the point in the element's axes
        E_l, B_l = X.Element_get_field(q, *u, 0.0)
        E, B = field(v, p)
        np.testing.assert_allclose(B, R.apply(B_l) + [0.01, 0, 0], rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(E, R.apply(E_l) + [0, 2.0, 0], rtol=1e-12, atol=1e-15)


def test_static_fields_add_and_an_aperture_loses_the_point():
    v = H.Volume()
    v.set_static_Bfield(0, 0, 1)
    np.testing.assert_array_equal(field(v, (1e3, -5.0, 7.0))[1], [0, 0, 1])
    c = uniform_B(1.0, B=(0.5, 0, 0))
    c.set_aperture(0.01)  # 10 mm
    v.add_ref(c, 0, 0, 0)
    np.testing.assert_allclose(field(v, (0, 0, 500))[1], [0.5, 0, 1])
    E, B = field(v, (20.0, 0, 500))
    assert np.isnan(E).all() and np.isnan(B).all()
    np.testing.assert_array_equal(field(v, (20.0, 0, 1500))[1], [0, 0, 1])  # beyond its length


def test_get_S_of_elements_placed_in_a_volume_inside_a_lattice():
    v = H.Volume()
    a, b = H.Drift(0.4), H.Bpm(0.1)
    v.add_ref(a, 0, 0, 1, "center")
    v.add_ref(b, 0, 0, 2)
    line = H.Lattice()
    line.append(H.Drift(2.0))
    line.append_ref(v)
    # s0 stays at the origin: no entrance lies behind it
    assert a.get_S("entrance") == pytest.approx(2.0 + 0.8)
    assert a.get_S() == pytest.approx(2.0 + 1.2)
    assert b.get_S("entrance") == pytest.approx(2.0 + 2.0)
    assert v.get_length() == pytest.approx(2.1)


def test_flattened_lattice_keeps_offsets_and_flattened_volume_loses_them():
    d1, d2 = H.Drift(1.0), H.Drift(1.0)
    line = H.Lattice()
    line.append_ref(d1)
    line.append_ref(d2)
    d2.set_offsets(0.002, 0, 0)  # 2 mm in the lattice
    v = H.Volume()
    v.add(line, 0, 0, 0)
    assert v.size() == 2
    assert v[1].get_offsets()[0, 0] == pytest.approx(2.0)
    # the lattice's offset moves where the volume evaluates the second drift
    c = uniform_B(1.0)
    line2 = H.Lattice()
    line2.append(H.Drift(1.0))
    line2.append_ref(c)
    c.set_offsets(0.002, 0, 0)
    c.set_aperture(0.001, 0.001, "rectangular")
    w = H.Volume()
    w.add_ref(line2, 0, 0, 0)
    assert field(w, (2.0, 0, 1500))[1][2] == 1.0
    assert np.isnan(field(w, (0.0, 0, 1500))[1]).all()
    outer = H.Volume()
    outer.add_ref(w, 0, 0, 1)
    # the record in outer is aligned: the aperture is centred on the axis again
    assert field(outer, (0.0, 0, 2500))[1][2] == 1.0
    assert np.isnan(field(outer, (2.0, 0, 2500))[1]).all()


def test_add_places_copies_and_add_ref_the_element_itself():
    c = uniform_B(1.0)
    by_copy, by_ref = H.Volume(), H.Volume()
    by_copy.add(c, 0, 0, 0)
    by_ref.add_ref(c, 0, 0, 0)
    c.set_static_Bfield(0, 0, 3)
    assert field(by_copy, (0, 0, 10))[1][2] == 1.0
    assert field(by_ref, (0, 0, 10))[1][2] == 3.0


def test_unknown_reference_places_at_the_entrance_with_a_message(capfd):
    v = H.Volume()
    v.add_ref(uniform_B(0.4), 0, 0, 1, "middle")
    assert "argument 'reference' must be either 'entrance', 'center', or 'exit'" in capfd.readouterr().err
    assert field(v, (0, 0, 1000))[1][2] == 1.0


# ---- lookups

libc = ctypes.CDLL(ctypes.util.find_library("c"))
libc.fnmatch.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]


def named(element, name):
    element.set_name(name)
    return element


def test_name_patterns_follow_posix_fnmatch():
    names = ["QF", "QD", "Q10", "B1", "BPM.1", "a/b", ".hidden", "x*y"]
    v = H.Volume()
    for n in names:
        v.add(named(H.Drift(0.1) if n[0] != "B" else H.Bpm(0.1), n), 0, 0, 0)
    order = [n for n in names if n[0] != "B"] + [n for n in names if n[0] == "B"]  # monitors last
    for pattern in ["*", "Q?", "[QB]*", "*1", "x\\*y", "a/*", ".*", "*.*", "[!Q]*", "X*"]:
        expected = [n for n in order if libc.fnmatch(pattern.encode(), n.encode(), 0) == 0]
        found = X.Volume_get_elements_by_name(v, pattern)
        found = [found] if not isinstance(found, list) else found
        assert [e.get_name() for e in found] == expected, pattern


def test_monitor_is_kept_apart_and_indices_count_the_element_list():
    v = H.Volume()
    q, b = named(H.Quadrupole(0.4, 1.0), "Q1"), named(H.Bpm(0.1), "B1")
    v.add_ref(q, 0, 0, 0)
    v.add_ref(b, 0, 0, 1)
    assert (v.size(), v.get_nbpms()) == (1, 1)
    assert v[0].get_name() == "Q1"
    assert isinstance(v["B1"], H.Bpm) and not isinstance(v["B1"], list)
    assert [e.get_name() for e in v["*1"]] == ["Q1", "B1"]
    assert v["X*"] == []
    assert [e.get_name() for e in v.get_bpms()] == ["B1"]
    for i in (-1, 1, 2**31):
        with pytest.raises((RuntimeError, TypeError)) as err:
            v[i]
        if i != 2**31:
            assert err.type is RuntimeError
            (handle,) = err.value.args  # the library's out-of-range error, as a handle
            assert "std::out_of_range" in repr(handle)
        else:
            assert "argument 2 of type 'char const *'" in str(err.value)


def test_typed_getters_give_the_getters_class_and_getitem_the_most_derived():
    v = H.Volume()
    v.add_ref(H.Corrector(0.1), 0, 0, 0)
    v.add_ref(H.Quadrupole(0.2, 1.0), 0, 0, 1)
    v.add_ref(H.Screen(), 0, 0, 2)
    (m,) = v.get_multipoles()
    assert type(m) is H.Multipole
    assert type(v[0]) is H.Corrector
    assert [type(e) for e in v.get_correctors()] == [H.Corrector]
    assert [type(e) for e in v.get_quadrupoles()] == [H.Quadrupole]
    assert v.get_sextupoles() == []
    assert (v.get_ncorrectors(), v.get_nbpms(), v.size()) == (1, 0, 3)
    assert X.Volume_get_screens(H.Volume()) is not None  # a handle, also when empty


def test_set_t0_reaches_elements_placed_by_add_ref_not_by_add():
    shared, copied = H.TimeDependent_Field(0.5), H.TimeDependent_Field(0.5)
    v = H.Volume()
    v.add_ref(shared, 0, 0, 0)
    v.add(copied, 0, 0, 1)
    v.set_t0(0)
    assert shared.t0_is_set() and shared.get_t0() == 0.0
    assert copied.t0_is_unset() and v[1].t0_is_set()
    shared.set_t0(5.0)
    v.unset_t0()
    assert shared.t0_is_unset() and shared.get_t0() == 0.0


# ---- misalignment


def volume_of(elements, monitors=()):
    v = H.Volume()
    for i, e in enumerate(elements):
        v.add_ref(e, 0, 0, i)
    for b in monitors:
        v.add_ref(b, 0, 0, 10)
    return v


def test_equal_volumes_get_equal_offsets_and_monitors_come_last():
    a = [H.Quadrupole(0.2, 1.0), H.Drift(0.3)]
    b = [H.Quadrupole(0.2, 1.0), H.Drift(0.3)]
    c = [H.Quadrupole(0.2, 1.0), H.Drift(0.3)]
    va, vb, vc = volume_of(a), volume_of(b), volume_of(c, [H.Bpm(0.1)])
    for v in (va, vb, vc):
        X.rng_set_seed(42)
        v.scatter_elements(1, 2, 3, 0.4, 0.5, 0.6)
    for ea, eb, ec in zip(a, b, c):
        np.testing.assert_array_equal(offsets(ea), offsets(eb))
        np.testing.assert_array_equal(offsets(ea), offsets(ec))
        assert offsets(ea)[0] != 0.0


def test_zero_deviations_still_take_six_draws_per_record():
    n = 3
    X.rng_set_seed(7)
    volume_of([H.Drift(0.1) for _ in range(n)]).scatter_elements(0, 0, 0, 0, 0, 0)
    probe = H.Drift(0.1)
    volume_of([probe]).scatter_elements(1, 1, 1, 1, 1, 1)
    X.rng_set_seed(7)
    longer = [H.Drift(0.1) for _ in range(n + 1)]
    volume_of(longer).scatter_elements(1, 1, 1, 1, 1, 1)
    np.testing.assert_array_equal(offsets(probe), offsets(longer[-1]))


def test_spread_of_displacements_matches_sigma():
    n, sigma = 400, (0.5, 1.0, 2.0)  # mm
    drifts = [H.Drift(0.1) for _ in range(n)]
    v = volume_of(drifts)
    X.rng_set_seed(3)
    v.scatter_elements(*sigma, 0, 0, 0)
    xyz = np.array([offsets(d)[:3] for d in drifts])
    chi2 = ((xyz / sigma) ** 2).sum(axis=0)  # chi-square with n degrees of freedom each
    assert np.all(np.abs(chi2 - n) < 6 * math.sqrt(2 * n))


def test_align_restores_every_frame_monitors_included():
    c, b = uniform_B(1.0), H.Bpm(0.1)
    v = volume_of([c], [b])
    v.scatter_elements(5, 5, 5, 20, 20, 20)
    assert field(v, (0, 0, 999.0))[1][2] != 1.0
    v.align_elements()
    assert field(v, (0, 0, 999.0))[1][2] == 1.0
    for e in (c, b):
        np.testing.assert_array_equal(offsets(e), [0, 0, 0, 1, 0, 0, 0])


@pytest.mark.parametrize(
    "kind, moved",
    [("bpm", [False, False, False, True]), ("multipole", [True, False, False, False]),
     ("corrector", [True, False, False, False]), ("quadrupole", [False, True, False, False]),
     ("rf_element", [False, False, True, False])],
)
def test_scatter_by_kind_moves_that_kind_only(kind, moved):
    rf = H.Pillbox_Cavity(np.array([[1.0]]), 1.3e9, 0.1, 0.05)
    es = [H.Corrector(0.1), H.Quadrupole(0.2, 1.0), rf, H.Bpm(0.1)]
    v = volume_of(es[:3], es[3:])
    v.scatter_elements(kind, 1, 1, 1, 1, 1, 1)
    assert [offsets(e)[0] != 0.0 for e in es] == moved
    v.align_elements(kind)
    assert all(offsets(e)[0] == 0.0 for e in es)


@pytest.mark.parametrize("kind", ["quadrupole", "Quadrupole", "lattice", "solenoid"])
def test_missing_kind_gives_the_warning(kind, capfd):
    v = volume_of([H.Drift(0.1)])
    v.scatter_elements(kind, 1, 1, 1, 1, 1, 1)
    v.align_elements(kind)
    err = capfd.readouterr().err
    assert f"couldn't find elements of type '{kind}' in the lattice" in err
    assert offsets(v[0])[0] == 0.0


# ---- settings and options

OPTIONS = [  # field, default, a value it takes, a value it refuses, the exception, the type in the message
    ("odeint_algorithm", "rk4", "leapfrog", 1, TypeError, "std::string const &"),
    ("odeint_epsabs", 1.0, 3, "a", TypeError, "double"),
    ("odeint_epsrel", 0.0, 0.5, None, TypeError, "double"),
    ("backtrack_at_entrance", False, True, 1, TypeError, "bool"),
    ("verbosity", 0, 2, 2**31, OverflowError, "int"),
    ("dt_mm", math.inf, 2, "x", TypeError, "double"),
    ("t_max_mm", math.inf, 10.0, [], TypeError, "double"),
    ("t_min_mm", -math.inf, -10.0, "x", TypeError, "double"),
    ("tt_dt_mm", 0.0, 1.0, "x", TypeError, "double"),
    ("tt_select", "all", "active", 2.0, TypeError, "std::string const &"),
    ("sc_dt_mm", 0.0, 1.0, "x", TypeError, "double"),
    ("cfx_dt_mm", 0.0, 1.0, "x", TypeError, "double"),
    ("emission_nsteps", 10, 20, -1, OverflowError, "size_t"),
    ("emission_range", 2.0, 3.0, "x", TypeError, "double"),
    ("wp_dt_mm", 0.0, 1.0, "x", TypeError, "double"),
    ("wp_basename", "watch_beam", "w", 1, TypeError, "std::string const &"),
    ("wp_gzip", False, True, 0, TypeError, "bool"),
]


@pytest.mark.parametrize("field_name, default, good, bad, error, type_name", OPTIONS)
def test_tracking_options_defaults_conversions_and_messages(field_name, default, good, bad, error, type_name):
    get, put = getattr(X, f"TrackingOptions_{field_name}_get"), getattr(X, f"TrackingOptions_{field_name}_set")
    for holder in (X.new_TrackingOptions(), H.Volume()):
        assert get(holder) == default and type(get(holder)) is type(default)
        put(holder, good)
        assert get(holder) == good and type(get(holder)) is type(default)
        with pytest.raises(error) as err:
            put(holder, bad)
        assert str(err.value) == f"in method 'TrackingOptions_{field_name}_set', argument 2 of type '{type_name}'"
        assert get(holder) == good
    with pytest.raises(TypeError, match=f"in method 'TrackingOptions_{field_name}_get', argument 1 of type 'TrackingOptions \\*'"):
        get(None)
    assert put(None, good) is None
    with pytest.raises(TypeError, match=f"TrackingOptions_{field_name}_set expected 2 arguments, got 1"):
        put(X.new_TrackingOptions())


def test_string_setter_refuses_none_as_a_null_reference():
    with pytest.raises(TypeError) as err:
        X.TrackingOptions_tt_select_set(X.new_TrackingOptions(), None)
    assert str(err.value) == (
        "invalid null reference in method 'TrackingOptions_tt_select_set', argument 2 of type 'std::string const &'"
    )


def test_volume_options_stay_with_the_volume_they_belong_to():
    v = H.Volume()
    X.TrackingOptions_dt_mm_set(v, -5.0)
    copy = H.Volume(v)
    X.TrackingOptions_dt_mm_set(copy, 1.0)
    assert X.TrackingOptions_dt_mm_get(v) == -5.0
    handle = X.Volume___assign__(copy, v)
    del v, copy
    assert X.TrackingOptions_dt_mm_get(handle) == -5.0  # the result keeps the target alive


def test_clear_keeps_length_static_fields_and_options():
    v = volume_of([H.Corrector(0.1)], [H.Bpm(0.1)])
    v.set_static_Efield(1, 2, 3)
    v.set_static_Bfield(0, 0, 1)
    X.TrackingOptions_verbosity_set(v, 3)
    v.clear()
    assert (v.size(), v.get_nbpms(), v.get_ncorrectors(), v.get_length()) == (0, 0, 0, 0.0)
    np.testing.assert_array_equal(v.get_static_Efield(), [[1], [2], [3]])
    np.testing.assert_array_equal(v.get_static_Bfield(), [[0], [0], [1]])
    assert X.TrackingOptions_verbosity_get(v) == 3


def test_settings_messages():
    cases = [
        (X.Volume_set_t0, (None, 0), "in method 'Volume_set_t0', argument 1 of type 'Volume *'"),
        (X.Volume_set_t0, (H.Volume(), "a"), "in method 'Volume_set_t0', argument 2 of type 'double'"),
        (X.Volume_set_static_Efield, (H.Volume(), 0, "a", 0), "in method 'Volume_set_static_Efield', argument 3 of type 'double'"),
        (X.Volume_get_static_Bfield, (1,), "in method 'Volume_get_static_Bfield', argument 1 of type 'Volume const *'"),
        (X.Volume_size, (None,), "in method 'Volume_size', argument 1 of type 'Volume const *'"),
        (X.Volume_set_static_Bfield, (H.Volume(), 0, 0), "Volume_set_static_Bfield expected 4 arguments, got 3"),
    ]
    for f, args, text in cases:
        with pytest.raises(TypeError) as err:
            f(*args)
        assert str(err.value) == text


# ---- overload texts


def prototypes(function, lines):
    return (
        f"Wrong number or type of arguments for overloaded function '{function}'.\n"
        "  Possible C/C++ prototypes are:\n" + "".join(f"    {line}\n" for line in lines)
    )


def test_add_ref_overload_text_and_the_element_form_refusing_none():
    kinds = ["Element", "Volume", "Lattice"]
    short = ["double,double,double,std::string const &)", "double,double,double)"]
    long = ["double,double,double,double,double,double,std::string const &)", "double,double,double,double,double,double)"]
    lines = [f"Volume::add_ref(std::shared_ptr< {k} >,{r}" for rest in (short, long) for k in kinds for r in rest]
    text = prototypes("Volume_add_ref", lines)
    v, q = H.Volume(), H.Quadrupole(0.4, 1.0)
    with pytest.raises(TypeError) as err:
        X.Volume_add_ref(v, q, 0, 0, 1, 0, 0)
    assert str(err.value) == text
    with pytest.raises(TypeError) as err:
        X.Volume_add_ref(v, q, 0, 0, 1, 0.5)
    assert str(err.value) == "in method 'Volume_add_ref', argument 6 of type 'std::string const &'\nAdditional information:\n" + text
    for args in [(None, 0, 0, 0), (None, 0, 0, 0, "exit"), (None, 0, 0, 0, 0, 0, 0)]:
        with pytest.raises(TypeError) as err:
            X.Volume_add_ref(v, *args)
        assert str(err.value).startswith("in method 'Volume_add_ref', argument 2 of type 'std::shared_ptr< Element >'")
    with pytest.raises(TypeError, match=r"^in method 'Volume_add', argument 1 of type 'Volume \*'"):
        X.Volume_add(None, q, 0, 0, 0)
    assert v.size() == 0


def test_scatter_elements_overload_text():
    text = prototypes(
        "Volume_scatter_elements",
        [
            "Volume::scatter_elements(std::string const &,double,double,double,double,double,double,std::string const &)",
            "Volume::scatter_elements(std::string const &,double,double,double,double,double,double)",
            "Volume::scatter_elements(double,double,double,double,double,double,std::string const &)",
            "Volume::scatter_elements(double,double,double,double,double,double)",
        ],
    )
    with pytest.raises(TypeError) as err:
        X.Volume_scatter_elements(H.Volume(), 1, 2, 3)
    assert str(err.value) == text
    with pytest.raises(TypeError) as err:
        X.Volume_scatter_elements(H.Volume(), None, 1, 1, 1, 1, 1, 1)
    assert str(err.value).startswith(
        "invalid null reference in method 'Volume_scatter_elements', argument 2 of type 'std::string const &'"
    )


def test_lattice_lookups_reach_one_level_into_a_placed_volume():
    inner = H.Volume()
    inner.add_ref(named(H.Quadrupole(0.2, 1.0), "QV"), 0, 0, 0)
    inner.add_ref(named(H.Bpm(0.1), "BV"), 0, 0, 1)
    line = H.Lattice()
    line.append(named(H.Quadrupole(0.2, 1.0), "QL"))
    line.append_ref(inner)
    assert [q.get_name() for q in line.get_quadrupoles()] == ["QL", "QV"]
    assert [b.get_name() for b in line.get_bpms()] == ["BV"]
    assert line.get_volumes()[0].size() == 1


def test_placing_forms_flatten_lattices_and_volumes():
    line = H.Lattice()
    for L in (0.5, 1.0, 0.25):
        line.append(H.Drift(L))
    inner = H.Volume()
    inner.add(H.Drift(1.0), 0, 0, 0)
    inner.add(H.Bpm(0.1), 0, 0, 2)
    for place in (X.Volume_add, X.Volume_add_ref):
        for extra in [(), ("entrance",), (0, 0, 0), (0, 0, 0, "entrance")]:
            v = H.Volume()
            place(v, line, 0, 0, 0, *extra)
            place(v, inner, 0, 0, 3, *extra)
            assert (v.size(), v.get_nbpms()) == (4, 1)
            assert v.get_length() == pytest.approx(3 + 2.1)


def test_scatter_forms_of_eight_arguments():
    q, d = H.Quadrupole(0.2, 1.0), H.Drift(0.2)
    v = volume_of([q, d])
    X.Volume_scatter_elements(v, 1, 1, 1, 0, 0, 0, "center")  # every placement
    assert offsets(q)[0] != 0 and offsets(d)[0] != 0
    v.align_elements()
    X.Volume_scatter_elements(v, "quadrupole", 1, 1, 1, 0, 0, 0)  # one kind
    assert offsets(q)[0] != 0 and offsets(d)[0] == 0


def test_constructor_and_assignment_messages():
    def overload_text(function, lines):
        return prototypes(function, lines)

    text = overload_text("new_Volume", ["Volume::Volume()", "Volume::Volume(Volume const &)"])
    for args, first in [((H.Drift(1.0),), "in method 'new_Volume', argument 1 of type 'Volume const &'"),
                        ((None,), "invalid null reference in method 'new_Volume', argument 1 of type 'Volume const &'")]:
        with pytest.raises(TypeError) as err:
            X.new_Volume(*args)
        assert str(err.value) == first + "\nAdditional information:\n" + text
    with pytest.raises(TypeError) as err:
        X.new_Volume(H.Volume(), H.Volume())
    assert str(err.value).endswith(text)
    for args, message in [((None, H.Volume()), "in method 'Volume___assign__', argument 1 of type 'Volume *'"),
                          ((H.Volume(), 1), "in method 'Volume___assign__', argument 2 of type 'Volume const &'"),
                          ((H.Volume(), None),
                           "invalid null reference in method 'Volume___assign__', argument 2 of type 'Volume const &'")]:
        with pytest.raises(TypeError) as err:
            X.Volume___assign__(*args)
        assert str(err.value) == message


def test_assignment_makes_a_deep_copy():
    a, b = H.Volume(), H.Volume()
    c = uniform_B(1.0)
    b.add_ref(c, 0, 0, 0)
    X.Volume___assign__(a, b)
    c.set_static_Bfield(0, 0, 5)
    assert field(a, (0, 0, 10))[1][2] == 1.0
    assert field(b, (0, 0, 10))[1][2] == 5.0


def test_a_volume_in_a_lattice_counts_its_length_once_for_the_elements_after_it():
    v = H.Volume()
    v.add(H.Drift(0.7), 0, 0, 0)
    v.add(H.Drift(0.4), 0, 0, 1.7)  # s1 at 2.1 m
    after = H.Drift(0.5)
    line = H.Lattice()
    line.append(H.Drift(1.0))
    line.append_ref(v)
    line.append_ref(after)
    assert after.get_S("entrance") == pytest.approx(1.0 + 2.1)


def test_boundless_solenoid_counts_at_any_z_in_its_turned_frame():
    s = H.Solenoid(0.2, 1.0, 0.05)
    yaw = 0.3
    o = np.array([0.0, 0.0, 1000.0])
    v = H.Volume()
    v.add_ref(s, *(o / 1000.0), 0, 0, yaw)
    R = placement_rotation(0, 0, yaw)
    for local in ([1.0, 2.0, 100.0], [3.0, -1.0, -150.0], [0.0, 4.0, 260.0]):  # inside, before, after
        B_l = np.asarray(X.Element_get_field(s, *local, 0.0)[1])
        assert np.abs(B_l).max() > 0
        np.testing.assert_allclose(field(v, o + R.apply(local))[1], R.apply(B_l), rtol=1e-12, atol=1e-15)
    s.set_aperture(0.01)
    assert np.isnan(field(v, o + R.apply([20.0, 0, 100.0]))[1]).all()  # the wall stands in the body
    for z in (-150.0, 5000.0):  # the field reaches past it
        B_l = np.asarray(X.Element_get_field(s, 20.0, 0.0, z, 0.0)[1])
        np.testing.assert_allclose(field(v, o + R.apply([20.0, 0, z]))[1], R.apply(B_l), rtol=1e-12, atol=1e-15)
    assert [type(e) for e in v.get_solenoids()] == [H.Solenoid]
    v.scatter_elements("solenoid", 1, 1, 1, 1, 1, 1)
    assert offsets(s)[0] != 0.0


def test_coils_are_found_by_their_getter():
    v = H.Volume()
    c = H.Coil(0.1, 1.0, 0.05)
    v.add_ref(c, 0, 0, 0)
    (found,) = v.get_coils()
    assert type(found) is H.Coil
    assert v.get_solenoids() == []


class Walker(H.UserVisitor):
    def __init__(self, stop_after=None):
        super().__init__()
        self.seen = []
        self.stop_after = stop_after

    def visit(self, element):
        self.seen.append(type(element).__name__)

    def should_stop(self):
        return self.stop_after is not None and len(self.seen) >= self.stop_after


@pytest.mark.parametrize("stop_after, seen", [(None, ["Volume", "Drift", "Quadrupole"]), (2, ["Volume", "Drift"]), (0, [])])
def test_accept_visits_the_volume_then_its_elements_not_its_monitors(stop_after, seen):
    v = H.Volume()
    v.add(H.Drift(0.1), 0, 0, 0)
    v.add(H.Bpm(0.1), 0, 0, 1)
    v.add(H.Quadrupole(0.1, 1.0), 0, 0, 2)
    w = Walker(stop_after)
    v.accept(w)
    assert w.seen == seen


def test_a_python_field_is_asked_in_its_own_coordinates():
    class Recorder(H.UserField):
        def get_field(self, x, y, z, t):
            self.points.append((x, y, z, t))
            return np.array([x, y, z]), np.array([0.0, 0.0, t])

    f = Recorder(0.5)
    f.points = []
    v = H.Volume()
    v.add_ref(f, 0.01, 0, 1, 0, 0, math.pi / 2)  # axis along +x, entrance at (10, 0, 1000) mm
    E, B = field(v, (210.0, 3.0, 1000.0), t=7.0)
    assert f.points == [pytest.approx((0.0, 3.0, 200.0, 7.0), abs=1e-12)]
    np.testing.assert_allclose(E, [200.0, 3.0, 0.0], atol=1e-12)  # (0, 3, 200) turned back
    np.testing.assert_allclose(B, [7.0, 0.0, 0.0], atol=1e-12)


def test_the_field_summed_during_a_track_is_the_full_sum_over_a_long_line():
    # During a track the sum looks only at the elements near the point; asked
    # from outside, it adds every element. Points on and about the edges of
    # elements placed out of order, overlapping, turned round and pitched.
    v = H.Volume()
    rng = np.random.default_rng(3)
    for i in rng.permutation(40):
        q = H.Quadrupole(0.01, float(rng.normal(0.0, 3.0)), 0.5)
        turns = {0: (0.0, 0.01, 0.0), 1: (0.0, 0.0, math.pi)}.get(i % 5, (0.0, 0.0, 0.0))
        v.add(q, 0.001 * (i % 3), 0.0, 0.015 * i, *turns)
    v.add(H.Solenoid(0.2, 0.05, 0.05), 0.0, 0.0, 0.3)
    edges = [15.0 * i + d for i in range(41) for d in (0.0, 10.0)]
    points = [(x, y, z + dz) for z in edges for dz in (-1e-9, 0.0, 1e-9, 3.0) for x, y in ((0.7, -0.4), (2.0, 1.0))]

    class Probe(H.UserField):
        def get_field(self, x, y, z, t):
            if not self.inside:
                self.inside = True
                self.during += [np.concatenate(field(v, p)) for p in points] if not self.during else []
                self.inside = False
            return np.zeros(3), np.zeros(3)

    probe = Probe(0.7)
    probe.inside, probe.during = False, []
    v.add_ref(probe, 0.0, 0.0, 0.0)
    v.set_s0(0.0)
    v.set_s1(0.05)
    v.track(H.Bunch6d(0.51099895, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 5.0]])))
    assert len(probe.during) == len(points)
    after = [np.concatenate(field(v, p)) for p in points]
    assert any(np.any(a != 0.0) for a in after)
    np.testing.assert_array_equal(np.array(probe.during), np.array(after))
