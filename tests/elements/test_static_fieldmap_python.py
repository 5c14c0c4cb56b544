"""The Python face of the static field maps: forms, conversions, texts, units."""

import numpy as np
import pytest

import _Halvex as H
import _halvex_probes as P
import halvex as hx

Z4 = np.zeros((4, 4, 4))


def prototypes(function, lines):
    return (f"Wrong number or type of arguments for overloaded function '{function}'.\n"
            "  Possible C/C++ prototypes are:\n" + "".join(f"    {line}\n" for line in lines))


M3 = "Mesh3d const &"
MAGNETIC = prototypes("new_Static_Magnetic_FieldMap", [
    f"Static_Magnetic_FieldMap::Static_Magnetic_FieldMap({','.join([M3] * min(k, 4) + ['double'] * max(k - 4, 0))})"
    for k in range(10, -1, -1)] + [
    f"Static_Magnetic_FieldMap::Static_Magnetic_FieldMap({','.join([M3] * 3 + ['double'] * k)})" for k in (7, 6, 5)])
ELECTRIC = prototypes("new_Static_Electric_FieldMap", [
    f"Static_Electric_FieldMap::Static_Electric_FieldMap({','.join([M3] * min(k, 1) + ['double'] * max(k - 1, 0))})"
    for k in range(7, -1, -1)] + [
    f"Static_Electric_FieldMap::Static_Electric_FieldMap({','.join([M3] * 3 + ['double'] * k)})" for k in (7, 6, 5)])
ON_AXIS = {mesh: prototypes(f"new_Static_Magnetic_FieldMap_1d{suffix}", [
    f"Static_Magnetic_FieldMap_1d< {mesh} >::Static_Magnetic_FieldMap_1d({args})"
    for args in ("Mesh1d const &,double,double", "Mesh1d const &,double", "")])
    for mesh, suffix in (("Mesh1d_LINT", ""), ("Mesh1d_CINT", "_CINT"))}
CYLINDRICAL = {mesh: prototypes(f"new_Static_Magnetic_FieldMap_2d{suffix}", [
    f"Static_Magnetic_FieldMap_2d< TMesh2d_{mesh}< StaticVector< 2 > > >::Static_Magnetic_FieldMap_2d({args})"
    for args in ("Mesh2d const &,Mesh2d const &,double,double,double", "Mesh2d const &,Mesh2d const &,double,double",
                 "")])
    for mesh, suffix in (("LINT", ""), ("CINT", "_CINT"))}
SET_B = prototypes("Static_Magnetic_FieldMap_set_Bx_By_Bz", [
    "Static_Magnetic_FieldMap::set_Bx_By_Bz(Mesh3d,Mesh3d,Mesh3d,double)",
    "Static_Magnetic_FieldMap::set_Bx_By_Bz(Mesh3d,Mesh3d,Mesh3d)"])
SET_E = prototypes("Static_Electric_FieldMap_set_Ex_Ey_Ez", [
    f"Static_Electric_FieldMap::set_Ex_Ey_Ez({M3},{M3},{M3},double)",
    f"Static_Electric_FieldMap::set_Ex_Ey_Ez({M3},{M3},{M3})"])
EXTRA = "\nAdditional information:\n"


def fresh_error_stream(capfd):
    P.probe_forget_last_error_line()  # the duplicate-line filter must not hide the line
    capfd.readouterr()


# ---- forms

def test_defaults_of_the_3d_maps():
    for m in (hx.Static_Magnetic_FieldMap(), hx.Static_Electric_FieldMap()):
        assert (m.get_nx(), m.get_hx(), m.get_z1(), m.get_x1()) == (4.0, 1.0, 3.0, 3.0)
        E, B = m.get_field(1.0, 1.0, 1.0, 0.0)
        assert not np.any(E) and not np.any(B)
    for kind in (hx.Static_Magnetic_FieldMap_1d, hx.Static_Magnetic_FieldMap_1d_CINT):
        m = kind()
        assert (m.get_nz(), m.get_hz(), m.get_z1(), m.get_nsteps()) == (4.0, 0.0, 0.0, 1)
    for kind in (hx.Static_Magnetic_FieldMap_2d, hx.Static_Magnetic_FieldMap_2d_CINT):
        assert (kind().get_nz(), kind().get_nr()) == (4.0, 4.0)


def test_potentials_form_pads_missing_meshes_with_zeros_of_the_first_shape():
    Ax = np.arange(5 * 6 * 7, dtype=float).reshape(5, 6, 7)
    m = hx.Static_Magnetic_FieldMap(Ax)
    np.testing.assert_allclose(m.get_Ax(), Ax, rtol=1e-15)
    for get in (m.get_Ay, m.get_Az, m.get_PhiM):
        assert get().shape == (5, 6, 7) and not get().any()
    assert (m.get_nx(), m.get_ny(), m.get_nz(), m.get_nsteps()) == (5.0, 6.0, 7.0, 6)


# Argument 4 decides (with 9 arguments a number there means the field form);
# a call that builds its map writes no error.
@pytest.mark.parametrize("args, form", [
    ((Z4, Z4, Z4, Z4, 0.0, 0.0, 0.002, 0.002), "potentials"),
    ((Z4, Z4, Z4, 0.0, 0.0, 0.002, 0.002, 0.002), "field"),
    ((Z4, Z4, Z4, Z4, 0.0, 0.0, 0.002, 0.002, 0.002, 0.01), "potentials"),
    ((Z4, Z4, Z4, 0.0, 0.0, 0.002, 0.002, 0.002, 0.01, 1.0), "field"),
    ((Z4, Z4, Z4, 0.0, 0.0, 0.002, 0.002, 0.002, 0.01), "field"),
    ((Z4, Z4, Z4, Z4, 0.0, 0.0, 0.002, 0.002, 0.002), "potentials"),
    ((Z4, Z4, Z4, Z4.astype(np.int64), 0.0, 0.0, 0.002, 0.002, 0.002), "potentials"),
])
def test_magnetic_form_choice(capfd, args, form):
    fresh_error_stream(capfd)
    Bz = np.full((4, 4, 4), 0.25)
    args = tuple(Bz if (a is Z4 and i == 2 and form == "field") else a for i, a in enumerate(args))
    m = hx.Static_Magnetic_FieldMap(*args)
    assert capfd.readouterr().err == ""
    # the field form keeps the mean as the uniform field; the potentials form has none
    B = m.get_field(2.0, 2.0, 2.0, 0.0)[1]
    assert B[2] == pytest.approx(0.25 if form == "field" else 0.0, abs=1e-12)
    assert m.get_hy() == 0.002 and m.get_hz() == (0.002 if len(args) > 8 or form == "field" else 1.0)


def test_integer_potential_with_eight_arguments_takes_the_field_form_and_fails(capfd):
    fresh_error_stream(capfd)
    with pytest.raises(TypeError) as e:
        hx.Static_Magnetic_FieldMap(Z4, Z4, Z4, Z4.astype(np.int64), 0.0, 0.0, 1.0, 1.0)
    assert str(e.value) == "in method 'new_Static_Magnetic_FieldMap', argument 4 of type 'double'" + EXTRA + MAGNETIC
    assert capfd.readouterr().err == ""  # the TypeError says it all


def test_electric_forms_by_count():
    phi = np.random.default_rng(1).normal(size=(5, 4, 6))
    m = hx.Static_Electric_FieldMap(phi, 0.001, 0.0, 0.002, 0.002, 0.003)
    np.testing.assert_array_equal(m.get_Phi(), phi)
    assert (m.get_x0(), m.get_z1(), m.get_nsteps()) == (0.001, pytest.approx(0.015), 5)
    f = hx.Static_Electric_FieldMap(*(np.full((4, 5, 6), 3.0),) * 3, 0.0, 0.0, 0.001, 0.001, 0.001, 0.002)
    assert f.get_length() == pytest.approx(0.002)
    np.testing.assert_allclose(f.get_field(1.0, 1.0, 1.0, 0.0)[0], 3.0)


# ---- arrays

def test_array_axes_and_strides_become_nodes():
    A = np.arange(3 * 4 * 5, dtype=float).reshape(3, 4, 5)
    column_major = np.asfortranarray(A)
    strided = np.arange(6 * 4 * 10, dtype=float).reshape(6, 4, 10)[::2, :, ::2]
    for given in (A, column_major, strided, A.astype(np.int32), A.astype(np.float32)):
        m = hx.Static_Magnetic_FieldMap(given)
        assert (m.get_nx(), m.get_ny(), m.get_nz()) == (3.0, 4.0, 5.0)
        np.testing.assert_allclose(m.get_Ax(), given, rtol=1e-15)
    assert hx.Static_Magnetic_FieldMap(A).get_Ax()[1, 2, 3] == pytest.approx(A[1, 2, 3])


@pytest.mark.parametrize("function, args, text", [
    ("new_Static_Magnetic_FieldMap", ("x",), "in method 'new_Static_Magnetic_FieldMap', argument 1 of type 'Mesh3d const &'" + EXTRA + MAGNETIC),
    ("new_Static_Magnetic_FieldMap", (Z4, np.zeros((4, 4))), "in method 'new_Static_Magnetic_FieldMap', argument 2 of type 'Mesh3d const &'" + EXTRA + MAGNETIC),
    ("new_Static_Magnetic_FieldMap", (Z4, Z4.astype(complex)), "in method 'new_Static_Magnetic_FieldMap', argument 2 of type 'Mesh3d const &'" + EXTRA + MAGNETIC),
    ("new_Static_Electric_FieldMap", (Z4,) * 3 + (0.0,) * 8, "new_Static_Electric_FieldMap expected at most 10 arguments, got 11" + EXTRA + ELECTRIC),
    ("new_Static_Electric_FieldMap", (None, 0.0), "in method 'new_Static_Electric_FieldMap', argument 1 of type 'Mesh3d const &'" + EXTRA + ELECTRIC),
    ("new_Static_Magnetic_FieldMap_1d", (np.zeros(5),), ON_AXIS["Mesh1d_LINT"]),
    ("new_Static_Magnetic_FieldMap_1d_CINT", (np.zeros(5), 1.0, 1.0, 1.0), "new_Static_Magnetic_FieldMap_1d_CINT expected at most 3 arguments, got 4" + EXTRA + ON_AXIS["Mesh1d_CINT"]),
    ("new_Static_Magnetic_FieldMap_1d_CINT", ("z", 1.0), "in method 'new_Static_Magnetic_FieldMap_1d_CINT', argument 1 of type 'Mesh1d const &'" + EXTRA + ON_AXIS["Mesh1d_CINT"]),
    ("new_Static_Magnetic_FieldMap_2d", (np.zeros((3, 5)),) * 2 + (1.0,), CYLINDRICAL["LINT"]),
    ("new_Static_Magnetic_FieldMap_2d_CINT", (np.zeros((4, 5)),) * 2 + ("a", 1.0), "in method 'new_Static_Magnetic_FieldMap_2d_CINT', argument 3 of type 'double'" + EXTRA + CYLINDRICAL["CINT"]),
    ("new_Static_Magnetic_FieldMap_2d", (np.zeros((4, 5)), np.zeros(5), 1.0, 1.0), "in method 'new_Static_Magnetic_FieldMap_2d', argument 2 of type 'Mesh2d const &'" + EXTRA + CYLINDRICAL["LINT"]),
])
def test_constructor_refusals(function, args, text):
    with pytest.raises(TypeError) as e:
        getattr(H, function)(*args)
    assert str(e.value) == text


@pytest.mark.parametrize("build, name", [
    (lambda: hx.Static_Magnetic_FieldMap(Z4, np.zeros((5, 4, 4))), "Ay"),
    (lambda: hx.Static_Magnetic_FieldMap(Z4, Z4, Z4, np.zeros((4, 4, 5))), "PhiM"),
    (lambda: hx.Static_Magnetic_FieldMap(Z4, Z4, np.zeros((4, 3, 4)), 0.0, 0.0, 1.0, 1.0, 1.0, -1.0), "Bz"),
    (lambda: hx.Static_Electric_FieldMap(Z4, np.zeros((5, 4, 4)), Z4, 0.0, 0.0, 1.0, 1.0, 1.0), "Ey"),
    (lambda: hx.Static_Magnetic_FieldMap_2d(np.zeros((4, 4)), np.zeros((4, 5)), 1.0, 1.0), "Bz"),
    (lambda: hx.Static_Magnetic_FieldMap().set_Bx_By_Bz(Z4, Z4, np.zeros((4, 4, 6))), "Bz"),
])
def test_meshes_of_unequal_shape_are_refused(build, name):
    with pytest.raises(ValueError, match=f"^{name}: its node counts differ"):
        build()


# ---- solvers from Python

def test_set_Bx_By_Bz_takes_arrays_and_defaults_the_cutoff():
    m = hx.Static_Magnetic_FieldMap()
    Bx = np.full((5, 4, 6), 0.2)
    m.set_Bx_By_Bz(Bx, np.zeros((5, 4, 6)), np.zeros((5, 4, 6)))
    assert (m.get_nx(), m.get_nz(), m.get_z1()) == (5.0, 6.0, 3.0)  # the window stays
    np.testing.assert_allclose(m.get_field(1.0, 1.0, 1.0, 0.0)[1], [0.2, 0.0, 0.0], atol=1e-12)
    np.testing.assert_array_equal(Bx, 0.2)  # the caller's array is not touched


@pytest.mark.parametrize("function, args, text", [
    ("Static_Magnetic_FieldMap_set_Bx_By_Bz", ("m", Z4, Z4), SET_B),
    ("Static_Magnetic_FieldMap_set_Bx_By_Bz", ("m", Z4, Z4, "q"), "in method 'Static_Magnetic_FieldMap_set_Bx_By_Bz', argument 4 of type 'Mesh3d'" + EXTRA + SET_B),
    ("Static_Magnetic_FieldMap_set_Bx_By_Bz", ("m", Z4, Z4, Z4, "c"), "in method 'Static_Magnetic_FieldMap_set_Bx_By_Bz', argument 5 of type 'double'" + EXTRA + SET_B),
    ("Static_Magnetic_FieldMap_set_Bx_By_Bz", (None, Z4, Z4, Z4), "in method 'Static_Magnetic_FieldMap_set_Bx_By_Bz', argument 1 of type 'Static_Magnetic_FieldMap *'" + EXTRA + SET_B),
    ("Static_Magnetic_FieldMap_set_Bx_By_Bz", ("m", Z4, Z4, Z4, 1.0, 2.0), "Static_Magnetic_FieldMap_set_Bx_By_Bz expected at most 5 arguments, got 6" + EXTRA + SET_B),
    ("Static_Electric_FieldMap_set_Ex_Ey_Ez", ("e", Z4, Z4), SET_E),
    ("Static_Electric_FieldMap_set_Ex_Ey_Ez", ("e", Z4, Z4, Z4, "c"), "in method 'Static_Electric_FieldMap_set_Ex_Ey_Ez', argument 5 of type 'double'" + EXTRA + SET_E),
    ("Static_Electric_FieldMap_set_Ex_Ey_Ez", ("m", Z4, Z4, Z4), "in method 'Static_Electric_FieldMap_set_Ex_Ey_Ez', argument 1 of type 'Static_Electric_FieldMap *'" + EXTRA + SET_E),
    ("Static_Magnetic_FieldMap_get_divB", ("m", 1.0, 2.0), "Static_Magnetic_FieldMap_get_divB expected 4 arguments, got 3"),
    ("Static_Magnetic_FieldMap_get_divB", ("m", 1.0, 2.0, "z"), "in method 'Static_Magnetic_FieldMap_get_divB', argument 4 of type 'double'"),
    ("Static_Magnetic_FieldMap_get_divB", (None, 1.0, 2.0, 3.0), "in method 'Static_Magnetic_FieldMap_get_divB', argument 1 of type 'Static_Magnetic_FieldMap const *'"),
])
def test_solver_and_query_texts(function, args, text):
    objects = {"m": hx.Static_Magnetic_FieldMap(), "e": hx.Static_Electric_FieldMap()}
    args = tuple(objects.get(a, a) if isinstance(a, str) and a in objects else a for a in args)
    with pytest.raises(TypeError) as e:
        getattr(H, function)(*args)
    assert str(e.value) == text


# ---- accessors

CLASSES = [
    ("Static_Magnetic_FieldMap", "Static_Magnetic_FieldMap", hx.Static_Magnetic_FieldMap),
    ("Static_Electric_FieldMap", "Static_Electric_FieldMap", hx.Static_Electric_FieldMap),
    ("Static_Magnetic_FieldMap_1d", "Static_Magnetic_FieldMap_1d< Mesh1d_LINT >", hx.Static_Magnetic_FieldMap_1d),
    ("Static_Magnetic_FieldMap_1d_CINT", "Static_Magnetic_FieldMap_1d< Mesh1d_CINT >", hx.Static_Magnetic_FieldMap_1d_CINT),
    ("Static_Magnetic_FieldMap_2d", "Static_Magnetic_FieldMap_2d< TMesh2d_LINT< StaticVector< 2 > > >", hx.Static_Magnetic_FieldMap_2d),
    ("Static_Magnetic_FieldMap_2d_CINT", "Static_Magnetic_FieldMap_2d< TMesh2d_CINT< StaticVector< 2 > > >", hx.Static_Magnetic_FieldMap_2d_CINT),
]
LENGTHS = {"Static_Magnetic_FieldMap": ["hx", "hy", "hz", "x0", "y0", "z0", "z1"],
           "Static_Magnetic_FieldMap_1d": ["hz", "z0", "z1"],
           "Static_Magnetic_FieldMap_2d": ["hr", "hz", "z0", "z1"]}
LENGTHS["Static_Electric_FieldMap"] = LENGTHS["Static_Magnetic_FieldMap"]
LENGTHS["Static_Magnetic_FieldMap_1d_CINT"] = LENGTHS["Static_Magnetic_FieldMap_1d"]
LENGTHS["Static_Magnetic_FieldMap_2d_CINT"] = LENGTHS["Static_Magnetic_FieldMap_2d"]


@pytest.mark.parametrize("cls, cpp, kind", CLASSES)
def test_length_accessors_convert_metres_to_millimetres(cls, cpp, kind):
    m = kind()
    for name in LENGTHS[cls]:
        getattr(m, "set_" + name)(0.00071)
        assert getattr(m, "get_" + name)() == 0.0007099999999999999  # 0.71 mm, divided at reading
        getattr(m, "set_" + name)(True)
        assert getattr(m, "get_" + name)() == 1.0
        getattr(m, "set_" + name)(np.float64(0.5))
        with pytest.raises(TypeError, match=f"^in method '{cls}_set_{name}', argument 2 of type 'double'$"):
            getattr(H, f"{cls}_set_{name}")(m, np.float32(0.5))
        assert getattr(m, "get_" + name)() == 0.5
    other = CLASSES[(CLASSES.index((cls, cpp, kind)) + 1) % len(CLASSES)][2]()
    name = LENGTHS[cls][0]
    with pytest.raises(TypeError) as e:
        getattr(H, f"{cls}_get_{name}")(other)
    assert str(e.value) == f"in method '{cls}_get_{name}', argument 1 of type '{cpp} const *'"
    with pytest.raises(TypeError) as e:
        getattr(H, f"{cls}_set_{name}")(None, 1.0)
    assert str(e.value) == f"in method '{cls}_set_{name}', argument 1 of type '{cpp} *'"
    with pytest.raises(TypeError) as e:
        getattr(H, f"{cls}_set_{name}")(m)
    assert str(e.value) == f"{cls}_set_{name} expected 2 arguments, got 1"
    with pytest.raises(TypeError) as e:
        getattr(H, f"delete_{cls}")(other)
    assert str(e.value) == f"in method 'delete_{cls}', argument 1 of type '{cpp} *'"


def test_last_node_and_window_setters():
    m = hx.Static_Magnetic_FieldMap(np.zeros((5, 4, 4)), np.zeros((5, 4, 4)), np.zeros((5, 4, 4)),
                                    np.zeros((5, 4, 4)), -0.02, 0.0, 0.01)
    assert m.get_x1() == 0.02 and isinstance(m.get_nx(), float)
    assert hx.Static_Magnetic_FieldMap(np.zeros((1, 4, 4)), np.zeros((1, 4, 4)), np.zeros((1, 4, 4)),
                                       np.zeros((1, 4, 4)), 0.004).get_x1() == 0.004
    e = hx.Static_Electric_FieldMap(np.zeros((4, 6, 4)), 0.0, 0.001, 0.5, 0.002)
    assert e.get_y1() == pytest.approx(0.011)
    a = hx.Static_Magnetic_FieldMap_1d(np.zeros(6), 0.1)
    assert a.get_length() == pytest.approx(0.5)
    a.set_z0(0.1)  # the entrance moves, z1 stays
    assert (a.get_length(), a.get_z1()) == (pytest.approx(0.4), 0.5)


@pytest.mark.parametrize("kind", [hx.Static_Magnetic_FieldMap_1d, hx.Static_Magnetic_FieldMap_1d_CINT,
                                  hx.Static_Magnetic_FieldMap_2d, hx.Static_Magnetic_FieldMap_2d_CINT])
def test_uniform_field_accessors(kind):
    m = kind()
    m.set_static_Bfield(0, 0, 0.5)
    B = m.get_static_Bfield()
    assert B.shape == (3, 1) and B.dtype == np.float64
    np.testing.assert_array_equal(B, [[0.0], [0.0], [0.5]])
    B[2, 0] = 7.0  # a copy
    with pytest.raises(TypeError):
        m.set_static_Bfield(1.0, 2.0, "x")
    np.testing.assert_array_equal(m.get_static_Bfield(), [[0.0], [0.0], [0.5]])


def test_a_released_map_lives_on_in_its_lattice():
    m = hx.Static_Magnetic_FieldMap_2d(np.zeros((4, 4)), np.full((4, 4), 0.3), 0.001, 0.001)
    line = hx.Lattice()
    line.append(m)
    H.delete_Static_Magnetic_FieldMap_2d(m)
    got = line[0]
    assert type(got).__name__ == "Static_Magnetic_FieldMap_2d"
    np.testing.assert_allclose(got.get_field(0.0, 0.0, 1.0, 0.0)[1], [0.0, 0.0, 0.3])
