"""Wrapped library objects: ownership, casts to bases, views into containers,
data members, deletion and the generic proxy classes."""

import gc

import numpy as np
import pytest

import _Halvex as H
import _halvex_probes as P
import halvex

probes = halvex.build_classes(P, {"__name__": "probes"})
Widget, Part = probes["ProbeWidget"], probes["ProbePart"]
Base, Derived, Counted = probes["ProbeBase"], probes["ProbeDerived"], probes["ProbeCounted"]


def test_proxy_classes_follow_the_function_table():
    assert issubclass(Derived, Base) and issubclass(Counted, Derived)
    assert issubclass(halvex.SpaceCharge_PIC_FreeSpace, halvex.SpaceCharge)
    w = Widget(np.arange(6.0).reshape(2, 3))
    np.testing.assert_array_equal(w.get_matrix(), np.arange(6.0).reshape(2, 3))
    assert isinstance(w.width, float) and w.width == 1.5
    w.width = 2.0
    assert w.scale(2.0) == 4.0 and w.width == 4.0


@pytest.mark.parametrize(
    "args, size",
    [((), 0), ((3, 0.5), 3), ((np.ones((2, 2)),), 0)],
)
def test_constructor_overloads(args, size):
    assert Widget(*args).size() == size


def test_constructor_returns_a_bare_owning_object_that_the_class_adopts():
    raw = P.new_ProbeWidget()
    assert type(raw) is H._class_table()[0]
    w = Widget.__new__(Widget)
    P.ProbeWidget_swiginit(w, raw)
    assert w.size() == 0
    with pytest.raises(TypeError) as caught:
        P.ProbeWidget_size(raw)  # the object moved into w
    assert str(caught.value) == "in method 'ProbeWidget_size', argument 1 of type 'ProbeWidget const *'"


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda w: P.ProbeWidget_size(None), "in method 'ProbeWidget_size', argument 1 of type 'ProbeWidget const *'"),
        (lambda w: P.ProbeWidget_scale(Derived(), 1.0), "in method 'ProbeWidget_scale', argument 1 of type 'ProbeWidget *'"),
        (lambda w: P.ProbeWidget_scale(w, "x"), "in method 'ProbeWidget_scale', argument 2 of type 'double'"),
        (lambda w: P.ProbeWidget_width_get(None), "in method 'ProbeWidget_width_get', argument 1 of type 'ProbeWidget *'"),
        (lambda w: P.ProbeWidget_same(w, 3), "in method 'ProbeWidget_same', argument 2 of type 'ProbeWidget const *'"),
        (lambda w: P.ProbeWidget_take(None), "in method 'ProbeWidget_take', argument 1 of type 'ProbeWidget *'"),
        (lambda w: P.probe_kind_of(None), "invalid null reference in method 'probe_kind_of', argument 1 of type 'ProbeBase const &'"),
        (lambda w: P.probe_kind_of(w), "in method 'probe_kind_of', argument 1 of type 'ProbeBase const &'"),
        (lambda w: P.delete_ProbeWidget(Derived()), "in method 'delete_ProbeWidget', argument 1 of type 'ProbeWidget *'"),
        # a setter given None as its object stores nothing, yet still checks its value
        (lambda w: P.ProbeWidget_width_set(None, "x"), "in method 'ProbeWidget_width_set', argument 2 of type 'double'"),
        (lambda w: P.ProbeWidget_flag_set(None, 1), "in method 'ProbeWidget_flag_set', argument 2 of type 'bool'"),
    ],
)
def test_object_argument_messages_come_from_the_parameter_type(call, text):
    with pytest.raises(TypeError) as caught:
        call(Widget())
    assert str(caught.value) == text


def test_pointer_parameters_accept_none():
    w = Widget()
    assert P.ProbeWidget_same(w, w) is True
    assert P.ProbeWidget_same(w, None) is False


def test_member_setter_with_none_object_does_nothing():
    assert P.ProbeWidget_width_set(None, 3.0) is None
    with pytest.raises(TypeError) as caught:
        P.ProbeWidget_width_set(None)
    assert str(caught.value) == "ProbeWidget_width_set expected 2 arguments, got 1"


@pytest.mark.parametrize("name, value", [("width", 0.25), ("flag", True), ("label", "renamed")])
def test_data_members(name, value):
    w = Widget()
    setattr(w, name, value)
    assert getattr(w, name) == value


def test_member_without_setter_is_a_read_only_attribute():
    w = Widget()
    assert w.serial == 42
    with pytest.raises(AttributeError):
        w.serial = 1
    assert not hasattr(w, "serial_get")


def test_by_value_results_and_parameters_are_copies():
    w = Widget(2, 1.0)
    c = w.copy()
    c.width = 9.0
    assert w.width == 1.5
    assert P.ProbeWidget_take(w) == 1.5


def test_delete_releases_and_later_use_is_refused():
    w = Widget()
    assert P.delete_ProbeWidget(w) is None
    with pytest.raises(TypeError):
        w.size()
    assert P.delete_ProbeWidget(w) is None  # nothing left to release
    assert P.delete_ProbeWidget(None) is None


def released(make):
    o = make()
    getattr(P, "delete_" + type(o).__name__)(o)
    return o


# None may mean "no object" to a library call; a released object never does,
# and the library is not reached with the null it would leave behind.
@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: P.ProbeWidget_same(Widget(), released(Widget)),
         "in method 'ProbeWidget_same', argument 2 of type 'ProbeWidget const *'"),
        (lambda: P.ProbeWidget_take(released(Widget)), "in method 'ProbeWidget_take', argument 1 of type 'ProbeWidget *'"),
        (lambda: P.probe_is_null(released(Counted)), "in method 'probe_is_null', argument 1 of type 'ProbeBase const *'"),
        (lambda: P.probe_kind_of(released(Derived)), "in method 'probe_kind_of', argument 1 of type 'ProbeBase const &'"),
        (lambda: P.probe_keep(released(Counted)), "in method 'probe_keep', argument 1 of type 'std::shared_ptr< ProbeBase >'"),
        (lambda: P.probe_use_count(released(Derived)),
         "in method 'probe_use_count', argument 1 of type 'std::shared_ptr< ProbeBase > const &'"),
    ],
)
def test_released_objects_are_refused_as_arguments(call, text):
    P.probe_keep(None)
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == text
    assert P.probe_kept() is None
    assert P.probe_is_null(None) is True  # None itself still passes as a null pointer


def test_shared_objects_are_released_with_their_last_owner():
    gc.collect()
    start = P.probe_alive()
    c = Counted()
    assert P.probe_alive() == start + 1
    P.probe_keep(c)  # the library shares it now
    del c
    gc.collect()
    assert P.probe_alive() == start + 1
    kept = P.probe_kept()
    assert type(kept) is Counted and kept.kind() == "derived"  # by the object's own class
    P.probe_keep(None)
    assert P.probe_alive() == start + 1  # `kept` still shares it
    del kept
    gc.collect()
    assert P.probe_alive() == start


def test_base_casts_of_shared_objects():
    d = Derived(11)
    assert P.probe_kind_of(d) == "derived" and d.id == 11
    before = P.probe_use_count(d)
    P.probe_keep(d)
    assert P.probe_use_count(d) == before + 1
    P.probe_keep(None)


def test_views_keep_their_container_alive():
    w = Widget(3, 2.5)
    part = w[1]
    assert type(part) is Part and part.value == 2.5
    part.value = 7.0
    assert w[1].value == 7.0
    del w
    gc.collect()
    assert part.value == 7.0  # the widget lives while the part refers into it


def test_views_check_their_index_on_every_use():
    w = Widget(3, 2.5)
    last = w[2]
    w.resize(2)
    with pytest.raises(IndexError):
        last.value
    with pytest.raises(IndexError):
        last.value = 1.0
    w.resize(3)
    assert last.value == 0.0  # a new item at that index
    with pytest.raises(IndexError):
        w[3]


def test_deleting_a_view_detaches_it_and_leaves_the_container():
    w = Widget(2, 1.0)
    part = w[0]
    assert P.delete_ProbePart(part) is None
    with pytest.raises(TypeError):
        part.value
    assert w[0].value == 1.0 and len(w) == 2


def test_views_of_a_deleted_container_are_refused():
    w = Widget(2, 1.0)
    part = w[0]
    P.delete_ProbeWidget(w)
    with pytest.raises(IndexError):
        part.value


def test_iteration_stops_at_the_end():
    assert [p.value for p in Widget(3, 4.0)] == [4.0, 4.0, 4.0]


def test_python_subclass_of_a_proxy_class_converts_to_its_base():
    class Mine(Derived):
        def extra(self):
            return self.kind() + "!"

    m = Mine(5)
    assert m.extra() == "derived!" and P.probe_kind_of(m) == "derived"


def test_shared_results_of_an_unlisted_class_are_none():
    assert P.probe_plain_base() is None


@pytest.mark.parametrize("index", [-1, 3])
def test_wrapped_library_exception(index):
    with pytest.raises(RuntimeError) as caught:
        P.probe_item(index)
    (handle,) = caught.value.args
    assert "std::out_of_range" in repr(handle)
    assert P.probe_item(2) == 20


# A proxy written the other common way: a plain class whose instances keep the
# wrapped object in their `this` attribute.
class ThisWidget:
    def __init__(self, *args):
        P.ProbeWidget_swiginit(self, P.new_ProbeWidget(*args))

    def size(self):
        return P.ProbeWidget_size(self)


class ThisCounted:
    def __init__(self):
        P.ProbeCounted_swiginit(self, P.new_ProbeCounted())


@pytest.fixture
def this_proxies():
    P.ProbeWidget_swigregister(ThisWidget)
    P.ProbeCounted_swigregister(ThisCounted)
    yield
    P.ProbeWidget_swigregister(Widget)
    P.ProbeCounted_swigregister(Counted)


def test_proxies_that_keep_the_object_as_this(this_proxies):
    w = ThisWidget(2, 1.5)
    assert type(w.this) is H._class_table()[0] and w.size() == 2
    copy = P.ProbeWidget_copy(w)  # results come back as instances of the registered class
    assert type(copy) is ThisWidget and copy.size() == 2
    assert P.ProbeWidget___getitem__(w, 1).value == 1.5
    with pytest.raises(TypeError) as caught:
        P.ProbeWidget_size(ThisCounted())
    assert str(caught.value) == "in method 'ProbeWidget_size', argument 1 of type 'ProbeWidget const *'"
    gc.collect()
    start = P.probe_alive()
    c = ThisCounted()
    P.probe_keep(c)  # shares ownership through `this`
    del c
    gc.collect()
    kept = P.probe_kept()
    assert type(kept) is ThisCounted and P.probe_kind_of(kept) == "derived"
    P.probe_keep(None)
    del kept
    gc.collect()
    assert P.probe_alive() == start
    assert P.delete_ProbeWidget(w) is None
    with pytest.raises(TypeError):
        w.size()


@pytest.mark.parametrize("self_object, position", [(None, 1), (1.0, 1), ("ThisWidget", 2)])
def test_swiginit_refuses_what_it_cannot_fill(self_object, position):
    target = ThisWidget.__new__(ThisWidget) if self_object == "ThisWidget" else self_object
    raw = P.new_ProbeDerived() if position == 2 else P.new_ProbeWidget()
    with pytest.raises(TypeError) as caught:
        P.ProbeWidget_swiginit(target, raw)
    assert str(caught.value) == f"in method 'ProbeWidget_swiginit', argument {position} of type 'ProbeWidget *'"


@pytest.mark.parametrize(
    "make, owns",
    [
        (lambda: Widget(), True),  # a constructor's object
        (lambda: Widget().copy(), True),  # a copy returned by value
        (lambda: Widget(2, 1.0)[0], False),  # a view into a container
        (lambda: H.cvar.Plasma_null_cell, False),  # a borrowed static
        (lambda: P.new_ProbeWidget(), True),  # the bare object of a constructor
    ],
)
def test_owns_flag(make, owns):
    o = make()
    assert o.thisown is owns and o.own() is owns
    o.thisown = False
    assert o.own() is False
    if owns:
        o.acquire()
        assert o.thisown is True
    else:
        with pytest.raises(ValueError):
            o.thisown = True  # it would delete what it does not own
        assert o.own() is False


def test_disowned_object_outlives_its_python_object():
    gc.collect()
    start = P.probe_alive()
    c = Counted()
    assert c.own(False) is True
    del c
    gc.collect()
    assert P.probe_alive() == start + 1  # left to whoever took it over


def test_proxy_methods_call_the_flat_function_with_the_instance_first():
    w = Widget(2, 1.0)
    method = Widget.size
    assert method.__name__ == "size" and method(w) == 2 and w.size() == 2
    assert type(method) is type(halvex.Bunch6d.size)  # the runtime's method descriptor
    with pytest.raises(TypeError) as caught:
        w.size(1)  # the flat function's own count message
    assert str(caught.value) == "_Halvex.ProbeWidget_size() takes exactly one argument (2 given)"
    with pytest.raises(TypeError) as caught:
        w.scale("x")
    assert str(caught.value) == "in method 'ProbeWidget_scale', argument 2 of type 'double'"
    with pytest.raises(TypeError) as caught:
        Widget.scale(Derived(), 1.0)
    assert str(caught.value) == "in method 'ProbeWidget_scale', argument 1 of type 'ProbeWidget *'"
    assert w.scale(2.0) == 3.0 and w.scale.__self__ is w
