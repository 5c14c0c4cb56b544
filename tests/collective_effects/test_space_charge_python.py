import numpy as np
import pytest

import _Halvex as H
import halvex as hx

MP = 938.272088


def bunchT(n):
    M = np.zeros((n, 9))
    M[:, 0] = np.arange(n) * 0.5
    M[:, 2] = np.arange(n) % 3 * 0.3
    M[:, 4] = np.arange(n) % 5 * 0.2
    M[:, 6], M[:, 7], M[:, 8] = MP, 1.0, 1.0
    return hx.Bunch6dT(M)


@pytest.fixture(scope="module")
def field():
    return hx.SpaceCharge_Field(bunchT(12), 8, 8, 8)


def overload_error(fn, *args):
    with pytest.raises(TypeError) as e:
        fn(*args)
    return str(e.value)


@pytest.mark.parametrize("fn, args, prototypes", [
    (H.SpaceCharge_compute_force, (), ["SpaceCharge::compute_force(Bunch6d const &,double)",
                                       "SpaceCharge::compute_force(Bunch6d const &)",
                                       "SpaceCharge::compute_force(Bunch6dT const &,double)",
                                       "SpaceCharge::compute_force(Bunch6dT const &)"]),
    (H.new_SpaceCharge_Field, (1, 8, 8), [
        "SpaceCharge_Field::SpaceCharge_Field(Bunch6dT const &,size_t,size_t,size_t,size_t)",
        "SpaceCharge_Field::SpaceCharge_Field(Bunch6dT const &,size_t,size_t,size_t)",
        "SpaceCharge_Field::SpaceCharge_Field()"]),
])
def test_overload_texts_list_the_prototypes_in_order(fn, args, prototypes):
    text = overload_error(fn, *args)
    positions = [text.find(p) for p in prototypes]
    assert -1 not in positions and positions == sorted(positions), text


@pytest.mark.parametrize("query", ["get_Q", "get_V"])
def test_query_overload_texts(field, query):
    fn = getattr(H, "SpaceCharge_Field_" + query)
    text = overload_error(fn, field, 1.0)
    assert f"SpaceCharge_Field::{query}(double,double,double) const" in text
    assert f"SpaceCharge_Field::{query}(VectorNd const &,VectorNd const &,VectorNd const &) const" in text


def test_result_shapes(field):
    p2p = hx.SpaceCharge_P2P()
    x = np.linspace(0, 1, 5)
    cases = [
        (p2p.compute_force(bunchT(7)), (7, 3)),
        (p2p.compute_force(bunchT(7), 5.0), (7, 3)),
        (p2p.compute_force(hx.Bunch6dT(np.zeros((0, 9)))), (0, 0)),
        (field.get_V(0.1, 0.2, 0.3), (3, 1)),
        (field.get_V(x, x, x), (5, 3)),
        (field.get_Q(x, x, x), (5, 1)),
        (field.get_Q(np.zeros(0), np.zeros(0), np.zeros(0)), (0, 0)),
        (field.get_Q(x.reshape(1, 5)[:, :4].reshape(2, 2), x[:4], x[:4]), (4, 1)),
    ]
    for value, shape in cases:
        assert np.shape(value) == shape
    assert isinstance(field.get_Q(0.1, 0.2, 0.3), float)
    np.testing.assert_array_equal(p2p.compute_force(bunchT(7)), p2p.compute_force(bunchT(7), 5.0))


def test_two_by_three_array_is_six_points_in_row_major_order(field):
    pts = np.linspace(0.0, 1.0, 6)
    grid = pts.reshape(2, 3)
    expected = [field.get_Q(v, 0.3, 0.2) for v in pts]
    np.testing.assert_array_equal(field.get_Q(grid, np.full(6, 0.3), np.full(6, 0.2)).ravel(), expected)


def test_errors():
    with pytest.raises(ValueError):
        hx.SpaceCharge_Field(bunchT(5), 3, 8, 8)
    with pytest.raises(TypeError) as e:
        H.SpaceCharge_compute_force(None, bunchT(3))
    assert "in method 'SpaceCharge_compute_force', argument 1 of type 'SpaceCharge *'" in str(e.value)
    with pytest.raises(TypeError) as e:
        H.SpaceCharge_Field_get_Q(None, 1.0, 2.0, 3.0)
    assert "argument 1 of type 'SpaceCharge_Field const *'" in str(e.value)
    f = hx.SpaceCharge_Field(bunchT(5), 8, 8, 8)
    with pytest.raises(RuntimeError):
        f.get_Q(np.zeros(3), np.zeros(3), np.zeros(2))
    with pytest.raises(TypeError):
        f.get_V([1.0, 2.0], np.zeros(2), np.zeros(2))  # a list is neither array nor number


def test_defaults_and_forms():
    p = hx.SpaceCharge_P2P()
    assert p.get_Dmin() == 1e-9
    default = hx.SpaceCharge_Field()
    E, B = default.get_field(0.3, 0.1, -0.2, 0.0)
    assert not np.any(E) and not np.any(B)
    b = bunchT(10)
    f4, f5 = hx.SpaceCharge_Field(b, 8, 8, 8), hx.SpaceCharge_Field(b, 8, 8, 8, 1)
    for pt in ([0.5, 0.2, 0.3], [9.0, 1.0, 1.0]):
        np.testing.assert_array_equal(f4.get_field(*pt, 0.0)[0], f5.get_field(*pt, 0.0)[0])
    assert isinstance(f4, hx.Element)
    # the global engine accepts the pairwise engine
    saved = H.cvar.SC_engine
    try:
        H.cvar.SC_engine = p
        np.testing.assert_array_equal(H.SpaceCharge_compute_force(H.cvar.SC_engine, b), p.compute_force(b))
    finally:
        H.cvar.SC_engine = saved


# Meshes no machine holds: refused before anything is allocated, naming the
# engine, the mesh asked for and its bytes. The counts wrapped before (a
# doubled 2**63 is 0), so some gave a small mesh indexed as a huge one.
@pytest.mark.parametrize("make, asked", [
    (lambda: hx.SpaceCharge_PIC_FreeSpace(2**31), "SpaceCharge_PIC: a 2147483648 x 16 x 16 mesh"),
    (lambda: hx.SpaceCharge_PIC_LongCylinder(8, 8, 2**63, 1.0), "SpaceCharge_PIC: a 8 x 8 x %d mesh" % 2**63),
    (lambda: hx.SpaceCharge_PIC_HorizontalPlates(8, 2**40, 8), "SpaceCharge_PIC: a 8 x %d x 8 mesh" % 2**40),
    (lambda: hx.SpaceCharge_Field(bunchT(3), 8, 8, 2**62), "SpaceCharge_Field: a 8 x 8 x %d mesh in 1" % 2**62),
    (lambda: hx.SpaceCharge_Field(bunchT(3), 8, 8, 8, 2**40), "SpaceCharge_Field: a 8 x 8 x 8 mesh in %d" % 2**40),
])
def test_a_mesh_beyond_memory_is_refused_with_its_bytes(make, asked):
    with pytest.raises(MemoryError) as caught:
        make()
    assert str(caught.value).startswith(asked)
    assert str(caught.value).endswith(" bytes of physical memory")

