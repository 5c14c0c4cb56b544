"""Results that refer into an argument, and objects whose wrapped pointer is
read from a `this` attribute: no use of freed memory however the Python side
drops its references."""

import gc

import pytest

import _Halvex as H
import _halvex_probes as P
import halvex

probes = halvex.build_classes(P, {"__name__": "probes"})
Widget, Counted = probes["ProbeWidget"], probes["ProbeCounted"]

# Every function of the module whose result refers into its object, and how
# to make that object and use the result.
REFERRING = {
    "Beam___assign__": (lambda: halvex.Beam(2, halvex.Bunch6d(3), 1.0), (halvex.Bunch6d(4),), H.Beam_size),
    "Screen_get_beam": (halvex.Screen, (), H.Beam_size),
}


def test_every_result_into_an_argument_is_listed():
    found = {name for name in dir(H) if P.probe_result_refers_into_object(getattr(H, name))}
    assert found == set(REFERRING)


@pytest.mark.parametrize("name", sorted(REFERRING))
def test_result_into_a_deleted_object_raises(name):
    make, args, use = REFERRING[name]
    owner = make()
    result = getattr(H, name)(owner, *args)
    use(result)  # usable while its object lives
    getattr(H, "delete_" + name.split("_")[0])(owner)
    with pytest.raises(IndexError, match="no longer exists"):
        use(result)


def test_assign_result_is_the_beam_until_the_beam_is_deleted():
    beam = halvex.Beam(2, halvex.Bunch6d(3), 1.0)
    same = H.Beam___assign__(beam, halvex.Bunch6d(5))
    same.append(halvex.Bunch6d(1))
    assert len(beam) == 2 and same.size() == 2
    H.delete_Beam(beam)
    for use in (lambda: same.size(), lambda: same.append(halvex.Bunch6d(1)), lambda: same[0]):
        with pytest.raises(IndexError):
            use()
    del same
    gc.collect()


@pytest.mark.parametrize(
    "function, use",
    [
        (P.ProbeWidget_self, lambda r: r.size()),
        (P.ProbeWidget_first_part, lambda r: r.value),
        (P.ProbeWidget_first_part, lambda r: setattr(r, "value", 1.0)),
    ],
)
def test_plain_results_into_the_object_follow_its_deletion(function, use):
    w = Widget(2, 3.0)
    r = function(w)
    use(r)
    assert r.thisown is False
    P.delete_ProbeWidget(w)
    with pytest.raises(IndexError, match="no longer exists"):
        use(r)
    del w
    gc.collect()
    with pytest.raises(IndexError):
        use(r)  # the result keeps the emptied Python object, never the freed one


def test_shared_result_into_the_object_shares_its_ownership():
    gc.collect()
    start = P.probe_alive()
    c = Counted()
    same = P.ProbeBase_self(c)
    assert P.probe_use_count(c) == 3  # c, same, and the argument of probe_use_count
    P.delete_ProbeCounted(c)
    assert P.probe_alive() == start + 1 and same.kind() == "derived"
    del same
    gc.collect()
    assert P.probe_alive() == start


class FreshThis:
    """A proxy whose `this` is made anew by every read: the only reference to
    it is the one the conversion holds."""

    def __init__(self, n):
        self.n = n

    @property
    def this(self):
        return P.new_ProbeWidget(self.n, 2.0)


class LookedUpThis:
    def __init__(self, n):
        self.n = n

    def __getattr__(self, name):
        if name == "this":
            return P.new_ProbeWidget(self.n, 2.0)
        raise AttributeError(name)


@pytest.mark.parametrize("make", [FreshThis, LookedUpThis])
def test_a_computed_this_lives_until_the_call_returns(make):
    o = make(3)
    for _ in range(50):  # freed memory would be reused by the next widgets
        assert P.ProbeWidget_size(o) == 3
        assert P.ProbeWidget_same(o, None) is False
        assert P.ProbeWidget_copy(o).size() == 3
        assert P.ProbeWidget___getitem__(o, 2).value == 2.0
        assert P.delete_ProbeWidget(o) is None
    with pytest.raises(TypeError):
        P.ProbeWidget_size(make(3), 1)


# ---- a call keeps what it was given: Python code run inside it may delete
# its arguments, and only the call's end frees them


@pytest.mark.parametrize("how", ["delete_", "last reference"])
def test_arguments_deleted_inside_a_call_live_until_it_returns(how):
    gc.collect()
    start = P.probe_alive()
    given = {"w": Widget(4, 1.0), "c": Counted()}

    def drop():
        if how == "delete_":
            P.delete_ProbeWidget(given["w"])
            P.delete_ProbeBase(given["c"])
        else:
            given.clear()
        gc.collect()
        for _ in range(20):  # freed memory would be reused by these
            Widget(9, 3.0)

    size, kind, alive = P.probe_call_then_read(given["w"], given["c"], drop)
    assert (size, kind, alive) == (4, "derived", start + 1)
    assert P.probe_alive() == start  # gone once the call returned
    if how == "delete_":
        for use in (given["w"].size, lambda: P.ProbeBase_kind(given["c"])):
            with pytest.raises(TypeError):
                use()


def test_result_into_an_object_deleted_during_the_call_refers_to_nothing():
    w = Widget(2, 5.0)
    part = w.part_after(lambda: P.delete_ProbeWidget(w))
    with pytest.raises(IndexError, match="no longer exists"):
        part.value
