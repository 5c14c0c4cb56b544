"""The lattice: placing, step sharing, the tracking loop, losses, lookups,
misalignment and the Python texts of the beam line."""
import ctypes
import ctypes.util
import os

import numpy as np
import pytest

import _Halvex
import _halvex_probes
import halvex as hx

MP = 938.272  # MeV/c^2


def bunch(x, y=None, xp=0.0, Pc=100.0):
    x = np.atleast_1d(np.asarray(x, float))
    M = np.zeros((x.size, 6))
    M[:, 0], M[:, 1], M[:, 5] = x, xp, Pc
    if y is not None:
        M[:, 2] = y
    return hx.Bunch6d(MP, 1.0, 1.0, M)


def drifts(*lengths, name=None):
    line = hx.Lattice()
    for L in lengths:
        line.append(hx.Drift(L))
    return line


def test_append_copies_and_append_ref_shares():
    d = hx.Drift(1.0)
    line = hx.Lattice()
    line.append(d)
    line.append_ref(d)
    d.set_length(2.0)
    assert [line[i].get_length() for i in range(2)] == [1.0, 2.0]
    assert line.get_length() == 3.0
    line.append_ref(d)
    d.remove()  # the first shared placement only
    assert [line[i].get_length() for i in range(line.size())] == [1.0, 2.0]


@pytest.mark.parametrize("lengths, n, shares", [
    ((1, 2, 7), 10, [1, 2, 7]), ((1, 1, 1), 10, [3, 3, 3]), ((1.5, 1.5), 1, [0, 0]),
    ((1, 0, 1), 4, [2, 0, 2]), ((0, 0), 5, [0, 0])])
def test_step_sharing_truncates_each_share(lengths, n, shares):
    line = drifts(*lengths)
    line.set_tt_nsteps(n)
    assert [line[i].get_tt_nsteps() for i in range(line.size())] == shares
    assert line.get_tt_nsteps() == 0


def test_a_lattice_is_not_placed_inside_itself(diagnostics):
    outer, inner = drifts(1.0), drifts(2.0)
    outer.append_ref(inner)
    for place in (lambda: outer.append_ref(outer), lambda: inner.append_ref(outer),
                  lambda: inner.insert_ref(outer), lambda: outer.insert(outer)):
        _, err = diagnostics(place)
        assert err == "error: a lattice cannot be placed inside itself\n"
    assert (outer.size(), inner.size()) == (2, 1)


def test_loop_rows_and_losses_in_order():
    first, second = hx.Drift(1.0), hx.Drift(2.0)
    first.set_aperture(0.004, 0.004, "rectangular")
    second.set_aperture(0.002, 0.002, "rectangular")
    second.set_tt_nsteps(2)
    line = hx.Lattice()
    line.append(first)
    line.append(second)
    out = line.track(bunch([1.0, 3.0, 5.0]))
    np.testing.assert_array_equal(out.get_phase_space("%x")[:, 0], [1.0])
    S = line.get_transport_table("%S")[:, 0]
    np.testing.assert_allclose(S, [0, 1, 2, 3, 3])  # entrance, after 1, 2 own rows, after 2
    lost = line.get_lost_particles()
    assert lost.shape == (2, 11)
    np.testing.assert_array_equal(lost[:, 0], [5.0, 3.0])  # lost in the first, then in the second
    np.testing.assert_allclose(lost[:, 6], [0.0, 1000.0])  # absolute S, mm
    np.testing.assert_array_equal(lost[:, 10], [2, 1])  # ids
    line.track(bunch([1.0]))
    assert line.get_lost_particles().shape == (0, 0)


@pytest.mark.parametrize("backward", [False, True])
def test_nested_lattice_losses_move_by_its_placement(backward):
    x0, y0, z0 = 0.2, 0.1, 0.3  # mm, mm, mm
    wall = hx.Drift(1.0)
    wall.set_aperture(0.001, 0.001, "rectangular")
    inner = hx.Lattice()
    inner.append(hx.Drift(0.5))
    inner.append(wall)
    outer = drifts(2.0)
    outer.append_ref(inner, x0 / 1000, y0 / 1000, z0 / 1000)
    b = bunch([0.5, 3.0], [0.2, 0.3])
    if backward:
        b.set_S(3.5)
        outer.btrack(b)
    else:
        outer.track(b)
    seen = outer.get_lost_particles()
    assert inner.get_lost_particles().shape == (0, 0)  # moved out
    shifted = bunch(np.array([0.5, 3.0]) - x0, np.array([0.2, 0.3]) - y0)
    shifted.set_S(1.5 if backward else 0.0)
    (inner.btrack if backward else inner.track)(shifted)
    alone = inner.get_lost_particles()
    np.testing.assert_allclose(seen[:, 0], alone[:, 0] + x0, atol=1e-12)
    np.testing.assert_allclose(seen[:, 2], alone[:, 2] + y0, atol=1e-12)
    np.testing.assert_allclose(seen[:, 1], alone[:, 1], atol=1e-12)
    np.testing.assert_allclose(seen[:, 6], alone[:, 6] + 2000.0 + z0, atol=1e-9)  # S of the outer drift


def _through_a_walled_drift(path, backward, algorithm, nsteps):
    """Drifts of 0.3, 0.5 and 0.2 m, the middle one with a round wall of 2 mm,
    in one lattice or the middle one in a nested lattice (passed stage by
    stage, or by its own loop); the bunch alone (tiles) or the first of two
    (records). Particle 0 stays on the axis; particle 1 meets the wall's
    entrance at x = 1 mm with x' = 2.5 mrad along the direction of travel:
    inside at every step start, 2.25 mm at the exit. The lost list."""
    wall = hx.Drift(0.5)
    wall.set_aperture(0.002, 0.002, "circular")
    wall.set_nsteps(nsteps)
    wall.set_odeint_algorithm(algorithm)
    line = hx.Lattice()
    line.append(hx.Drift(0.3))
    if path.startswith("nested"):
        inner = hx.Lattice()
        inner.append(wall)
        inner.verbosity = int(path == "nested, own loop")
        line.append(inner)
    else:
        line.append(wall)
    line.append(hx.Drift(0.2))
    xp = -2.5 if backward else 2.5  # mrad
    M = np.zeros((2, 6))
    M[:, 5] = 1000.0  # MeV/c
    M[1, :2] = 1.0 - (0.2 if backward else 0.3) * abs(xp), xp  # mm at the start, mrad
    beam = hx.Beam(hx.Bunch6d(MP, 1.0, 1.0, M))
    if path == "records":
        beam.append(hx.Bunch6d(MP, 1.0, 1.0, M[:1]))
    for b in beam:
        b.set_S(1.0 if backward else 0.0)
    line.btrack(beam) if backward else line.track(beam)
    return M[1], line.get_lost_particles()


@pytest.mark.parametrize("algorithm", ["rk4", "leapfrog", "analytic"])
@pytest.mark.parametrize("nsteps", [1, 3])
@pytest.mark.parametrize("path", ["tiles", "records", "nested", "nested, own loop"])
@pytest.mark.parametrize("backward", [False, True])
def test_a_particle_lost_at_an_elements_exit_is_listed_there_with_its_exit_coordinates(
        path, backward, algorithm, nsteps, capfd):
    """The wall's exit is at S = 0.8 m forward, at its entrance S = 0.3 m
    backward: the particle is listed there with the drift's closed form,
    x = x0 + x' (S - S0), t = t0 + (S - S0) |p| / (pz beta)."""
    start, lost = _through_a_walled_drift(path, backward, algorithm, nsteps)
    capfd.readouterr()  # the nested loop's progress
    assert lost.shape == (1, 11)
    S0, S = (1.0, 0.3) if backward else (0.0, 0.8)  # m
    x0, xp, Pc = start[0], start[1], start[5]
    beta = Pc / np.hypot(Pc, MP)
    assert lost[0, 6] == pytest.approx(1000.0 * S, abs=1e-9)  # mm
    np.testing.assert_allclose(lost[0, :6], [x0 + xp * (S - S0), xp, 0.0, 0.0,
                                             1000.0 * (S - S0) * np.hypot(1.0, xp / 1000.0) / beta, Pc],
                               rtol=0, atol=1e-9)


def _bar(current, total):
    filled = current * 69 // total if total else 0
    pct = 100.0 * current / total if total else 0.0
    return "\033[2K\r [" + "#" * filled + "." * (69 - filled) + "] " + "%5.1f" % pct + " %"


def test_progress_display_forward_only(capfd):
    line = drifts(1, 1, 1)
    line.verbosity = 1
    capfd.readouterr()
    line.track(bunch([0.0]))
    out = capfd.readouterr().out
    assert out == "info: tracking in progress..." + "".join(_bar(i, 3 if i else 0) for i in range(4)) + "\n"
    line.btrack(bunch([0.0]))
    assert capfd.readouterr().out == ""


def test_a_throwing_element_interrupts_once_and_track_returns(diagnostics):
    line = drifts(1, 1, 1, 1, 1)
    line[2].add_collective_effect(_halvex_probes.probe_failing_effect(""))  # a tracking error's bare code
    line[2].set_cfx_nsteps(1)
    out, err = diagnostics(lambda: line.track(bunch([1.0], xp=1.0)))
    assert err == "error: tracking is interrupted\n"
    assert line.get_transport_table("%S").shape == (3, 1)  # entrance and two elements
    assert out.get_S() == pytest.approx(2.0)


def test_track_leaves_the_callers_bunch():
    b = bunch([1.0], xp=2.0)
    out = drifts(1.5).track(b)
    assert b.get_phase_space("%x")[0, 0] == 1.0 and b.get_S() == 0.0
    assert out.get_phase_space("%x")[0, 0] == pytest.approx(4.0) and out.get_S() == 1.5


def test_beam_form_of_track_and_its_table():
    beam = hx.Beam(bunch([1.0, 2.0]))
    beam.append(bunch([5.0]))
    line = drifts(1.0)
    out = line.track(beam)
    assert isinstance(out, hx.Beam) and out.size() == 2
    table = line.get_transport_table("%S %mean_x")
    assert table.shape == (2, 2, 2)
    np.testing.assert_allclose(table[1, :, 1], [5.0, 5.0])


def test_getitem_index_and_pattern():
    line = hx.Lattice()
    for name, L in (("QF1", 1.0), ("Q", 2.0), ("q1", 3.0)):
        d = hx.Drift(L)
        d.set_name(name)
        line.append(d)
    assert isinstance(line[2], hx.Drift) and line[2].get_length() == 3.0
    assert line["q1"].get_length() == 3.0
    assert [e.get_name() for e in line["Q*"]] == ["QF1", "Q"]
    assert line["X*"] == []
    for bad in (-1, 3):
        with pytest.raises(RuntimeError) as caught:
            line[bad]
        (handle,) = caught.value.args  # the library's out-of-range error, as a handle
        assert "std::out_of_range" in repr(handle)


def _fnmatch(pattern, name):
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    return libc.fnmatch(pattern.encode(), name.encode(), 0) == 0


@pytest.mark.parametrize("pattern", ["Q*", "Q?", "[!Q]*", "\\Q*", "*1", "[a-z]1"])
def test_name_patterns_match_as_fnmatch(pattern):
    names = ["QF1", "Q", "q1", "QF", "D.1", "Lx"]
    inner = hx.Lattice()
    inner.set_name("Lx")
    for n in names[:5]:
        d = hx.Drift(1.0)
        d.set_name(n)
        inner.append(d)
    line = hx.Lattice()
    line.append(inner)
    found = line.get_elements_by_name(pattern)
    found = found if isinstance(found, list) else [found]
    assert [e.get_name() for e in found] == [n for n in ["Lx"] + names[:5] if _fnmatch(pattern, n)]


def test_typed_lookups_depth_first():
    inner = hx.Lattice()
    for L in (2.0, 3.0):
        inner.append(hx.Drift(L))
    inner.append(hx.Bpm(0.1))
    line = hx.Lattice()
    line.append(hx.Drift(1.0))
    line.append_ref(inner)
    line.append(hx.Drift(4.0))
    line.append(hx.Screen())
    assert [d.get_length() for d in line.get_drifts()] == [1.0, 2.0, 3.0, 4.0]  # a monitor is no drift
    assert line.get_nbpms() == len(line.get_bpms()) == 1
    assert type(line.get_screens()[0]) is hx.Screen
    assert line.get_lattices()[0].size() == 3
    line.get_drifts()[1].set_length(7.0)  # the live element
    assert inner[0].get_length() == 7.0


def _mixed_line():
    """One element of each kind, named by its kind, in this placement order."""
    kinds = [("Q", hx.Quadrupole(0.2, 1.0)), ("C", hx.Corrector(0.1)), ("S", hx.Sextupole(0.1, 2.0)),
             ("M", hx.Multipole(0.1)), ("SOL", hx.Solenoid(0.3)), ("B", hx.Bpm(0.1)),
             ("RF", hx.Pillbox_Cavity(np.array([[1.0]]), 1.3e9, 0.1, 0.05)), ("COIL", hx.Coil()),
             ("SCR", hx.Screen()), ("D", hx.Drift(0.5)), ("BEND", hx.SBend(1.0))]
    for name, e in kinds:
        e.set_name(name)
    return [e for _, e in kinds]


# getter: (class of its items, names found in placement order); a corrector is a multipole
_FOUND = {"get_bpms": (hx.Bpm, ["B"]), "get_correctors": (hx.Corrector, ["C"]),
          "get_multipoles": (hx.Multipole, ["C", "M"]), "get_sextupoles": (hx.Sextupole, ["S"]),
          "get_quadrupoles": (hx.Quadrupole, ["Q"]), "get_solenoids": (hx.Solenoid, ["SOL"]),
          "get_coils": (hx.Coil, ["COIL"]), "get_rf_elements": (hx.RF_Field, ["RF"]),
          "get_drifts": (hx.Drift, ["D"]), "get_sbends": (hx.SBend, ["BEND"]),
          "get_screens": (hx.Screen, ["SCR"])}
_VOLUME_GETTERS = ["get_bpms", "get_correctors", "get_multipoles", "get_sextupoles", "get_quadrupoles",
                   "get_solenoids", "get_coils", "get_rf_elements"]  # its screens come as a handle


@pytest.mark.parametrize("container", ["Lattice", "Volume"])
def test_typed_getters_find_each_kind_once_in_placement_order(container):
    elements = _mixed_line()
    if container == "Lattice":
        box, getters = hx.Lattice(), _FOUND
        for e in elements:
            box.append_ref(e)
    else:
        box, getters = hx.Volume(), _VOLUME_GETTERS
        for z, e in enumerate(elements):
            box.add_ref(e, 0, 0, z)
    for getter in getters:
        cls, names = _FOUND[getter]
        found = getattr(box, getter)()
        assert [e.get_name() for e in found] == names, getter
        assert all(type(e) is cls for e in found), getter
    rf = box.get_rf_elements()[0]
    rf.set_phid(30.0)  # the placed cavity itself
    assert elements[6].get_phid() == pytest.approx(30.0)
    assert box.get_ncorrectors() == 1 and box.get_nbpms() == 1


@pytest.mark.parametrize("cls, getter", [("Lattice", "correctors"), ("Lattice", "multipoles"),
                                         ("Lattice", "sextupoles"), ("Lattice", "rf_elements"),
                                         ("Volume", "rf_elements")])
def test_typed_getter_without_its_container_names_both_prototypes(cls, getter):
    name = "%s_get_%s" % (cls, getter)
    with pytest.raises(TypeError) as caught:
        getattr(_Halvex, name)()
    plain = "%s::get_%s()" % (cls, getter)
    assert str(caught.value) == _texts(name, plain, plain + " const")


@pytest.fixture
def seed():
    name = _Halvex.rng_get()
    _Halvex.rng_set("mt19937")
    yield lambda: _Halvex.rng_set_seed(2024)
    _Halvex.rng_set(name)


def test_scatter_draws_six_deviates_per_placement(seed, diagnostics):
    line = drifts(1.0, 1.0)
    line.append(drifts(1.0))  # three placements at the top, four in all
    probe = drifts(1.0)
    seed()
    line.scatter_elements(0, 0, 0, 0, 0, 0)
    np.testing.assert_array_equal(line.get_elements_offsets(), np.tile([0, 0, 0, 1, 0, 0, 0], (4, 1)))
    probe.scatter_elements(1, 1, 1, 1, 1, 1)
    after = probe.get_elements_offsets()
    seed()
    loose = hx.Drift(1.0)
    diagnostics(lambda: [loose.scatter_element(0, 0, 0, 0, 0, 0) for _ in range(4)])  # 24 draws, unplaced
    probe.scatter_elements(1, 1, 1, 1, 1, 1)
    np.testing.assert_array_equal(probe.get_elements_offsets(), after)


def test_scatter_is_reproducible_and_replaces(seed):
    line = drifts(*[1.0] * 3)
    seed()
    line.scatter_elements(1, 2, 3, 1, 1, 1, "center")
    first = line.get_elements_offsets()
    line.scatter_elements(1, 2, 3, 1, 1, 1, "center")
    seed()
    line.scatter_elements(1, 2, 3, 1, 1, 1, "center")
    np.testing.assert_array_equal(line.get_elements_offsets(), first)
    angle = 2 * np.arccos(np.clip(first[:, 3], -1, 1))
    assert np.all(angle < 0.01)  # mrad, not rad


def test_scatter_x_spread_is_the_deviation(seed):
    from scipy.stats import chi2
    n = 4000
    line = drifts(*[0.5] * n)
    seed()
    line.scatter_elements(1.0, 0, 0, 0, 0, 0)
    off = line.get_elements_offsets()
    s2 = np.var(off[:, 0], ddof=1)
    assert chi2.ppf(1e-4, n - 1) < (n - 1) * s2 < chi2.ppf(1 - 1e-4, n - 1)
    assert np.all(off[:, 1:3] == 0) and np.all(off[:, 3] == 1) and np.all(off[:, 4:] == 0)


def test_keyword_scatter_and_align(seed, diagnostics):
    inner = hx.Lattice()
    inner.append(hx.Bpm(0.1))
    inner.append(hx.Drift(1.0))
    line = hx.Lattice()
    line.append(inner)
    line.append(hx.Bpm(0.1))
    seed()
    line.scatter_elements("bpm", 1, 1, 1, 0, 0, 0)
    off = line.get_elements_offsets()
    moved = np.any(off[:, :3] != 0, axis=1)
    np.testing.assert_array_equal(moved, [False, True, False, True])
    line.align_elements("bpm")
    assert np.all(line.get_elements_offsets()[:, :3] == 0)
    for word in ("BPM", "quadrupole", "nonsense"):
        _, err = diagnostics(lambda: line.scatter_elements(word, 1, 1, 1, 1, 1, 1))
        assert err == "error: couldn't find elements of type '%s' in the lattice\n" % word


def test_offsets_matrix_round_trip_and_refusals(diagnostics):
    line = drifts(1.0, 2.0)
    line.append(drifts(1.0), 0.001, 0, 0)
    M = line.get_elements_offsets()
    assert M.shape == (4, 7) and M[2, 0] == 1.0
    line.set_elements_offsets(M)
    np.testing.assert_array_equal(line.get_elements_offsets(), M)
    for bad in (M[:, :6], np.vstack([M, M[:1]]), 3.0):
        _, err = diagnostics(lambda: line.set_elements_offsets(bad))
        assert err == "error: expected a 7-column matrix with as many rows as elements in the lattice.\n"
    np.testing.assert_array_equal(line.get_elements_offsets(), M)
    one = drifts(1.0)
    one.set_elements_offsets(np.array([1.0, 2, 3, 1, 0, 0, 0]))
    np.testing.assert_array_equal(one.get_elements_offsets(), [[1, 2, 3, 1, 0, 0, 0]])
    assert hx.Lattice().get_elements_offsets().shape == (0, 0)


OVERLOAD = "Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n"


def _texts(name, *prototypes):
    return OVERLOAD % name + "".join("    %s\n" % p for p in prototypes)


APPEND = ["Lattice::append(std::shared_ptr< Element const >)",
          "Lattice::append(std::shared_ptr< Element const >,double,double,double,std::string const &)",
          "Lattice::append(std::shared_ptr< Element const >,double,double,double)",
          "Lattice::append(std::shared_ptr< Element const >,double,double,double,double,double,double,std::string const &)",
          "Lattice::append(std::shared_ptr< Element const >,double,double,double,double,double,double)"]
SCATTER = ["Lattice::scatter_elements(std::string const &,double,double,double,double,double,double,std::string const &)",
           "Lattice::scatter_elements(std::string const &,double,double,double,double,double,double)",
           "Lattice::scatter_elements(double,double,double,double,double,double,std::string const &)",
           "Lattice::scatter_elements(double,double,double,double,double,double)"]


@pytest.mark.parametrize("call, text", [
    (lambda l: _Halvex.Lattice_append(l, None),
     "in method 'Lattice_append', argument 2 of type 'std::shared_ptr< Element const >'\nAdditional information:\n"
     + _texts("Lattice_append", *APPEND)),
    (lambda l: _Halvex.Lattice_append(l, hx.Drift(1), 0, 0), _texts("Lattice_append", *APPEND)),
    (lambda l: _Halvex.Lattice_append(l, hx.Drift(1), "x", 0, 0),
     "in method 'Lattice_append', argument 3 of type 'double'\nAdditional information:\n"
     + _texts("Lattice_append", *APPEND)),
    (lambda l: _Halvex.new_Lattice(3),
     "in method 'new_Lattice', argument 1 of type 'std::string const &'\nAdditional information:\n"
     + _texts("new_Lattice", "Lattice::Lattice()", "Lattice::Lattice(Lattice const &)",
              "Lattice::Lattice(std::string const &)")),
    (lambda l: _Halvex.Lattice_track(l, None),
     "invalid null reference in method 'Lattice_track', argument 2 of type 'Bunch6d const &'\nAdditional information:\n"
     + _texts("Lattice_track", "Lattice::track(Beam)", "Lattice::track(Bunch6d const &)")),
    (lambda l: _Halvex.Lattice_scatter_elements(l, 1, 2), _texts("Lattice_scatter_elements", *SCATTER)),
    (lambda l: _Halvex.Lattice_scatter_elements(l, 1, 2, 3, 4, 5, 6, 7),
     "in method 'Lattice_scatter_elements', argument 2 of type 'std::string const &'\nAdditional information:\n"
     + _texts("Lattice_scatter_elements", *SCATTER)),
    (lambda l: _Halvex.Lattice_get_bpms(None),
     "in method 'Lattice_get_bpms', argument 1 of type 'Lattice *'\nAdditional information:\n"
     + _texts("Lattice_get_bpms", "Lattice::get_bpms()", "Lattice::get_bpms() const")),
    (lambda l: _Halvex.TransportTable_append(_Halvex.new_TransportTable(), None),
     "invalid null reference in method 'TransportTable_append', argument 2 of type 'Bunch6dT const &'\nAdditional information:\n"
     + _texts("TransportTable_append", "TransportTable::append(TransportTable)", "TransportTable::append(Beam const &)",
              "TransportTable::append(BeamT const &)", "TransportTable::append(Bunch6d const &)",
              "TransportTable::append(Bunch6dT const &)", "TransportTable::append(Beam const &,ParticleSelector const &)",
              "TransportTable::append(BeamT const &,ParticleSelector const &)",
              "TransportTable::append(Bunch6d const &,ParticleSelector const &)",
              "TransportTable::append(Bunch6dT const &,ParticleSelector const &)")),
])
def test_argument_texts(call, text):
    with pytest.raises(TypeError) as caught:
        call(hx.Lattice())
    assert str(caught.value) == text


def test_verbosity_is_an_int():
    line = hx.Lattice()
    with pytest.raises(OverflowError) as caught:
        _Halvex.Lattice_verbosity_set(line, 2**31)
    assert str(caught.value) == "in method 'Lattice_verbosity_set', argument 2 of type 'int'"
    with pytest.raises(TypeError):
        _Halvex.Lattice_verbosity_set(line, 1.0)
    assert line.verbosity == 0


def test_assign_shares_the_target_and_copies_deeply():
    a, b = drifts(1.0), drifts(2.0, 3.0)
    handle = _Halvex.Lattice___assign__(a, b)
    del a
    assert handle.size() == 2 and handle.get_length() == 5.0
    b[0].set_length(9.0)
    assert handle.get_length() == 5.0
    copy = hx.Lattice(b)
    b[1].set_length(1.0)
    assert copy.get_length() == 12.0


def test_home_expansion_of_the_file_name(tmp_path, monkeypatch, run_import):
    (tmp_path / "line.tfs").write_text("* KEYWORD NAME L\n$ %s %s %le\nDRIFT D1 1.5\n")
    monkeypatch.setenv("HOME", str(tmp_path))
    line = hx.Lattice("~/line.tfs")
    assert line.size() == 1 and line[0].get_length() == 1.5
    r = run_import({"HOME": None, "HALVEX_NOSPLASH": "1"}, "import halvex as hx\ntry:\n    hx.Lattice('~/x')\n"
                   "except RuntimeError as e:\n    print(e)")
    assert r.stdout == "cannot expand '~' in '~/x': HOME is not set\n"


ROW = ["S", "mean_x", "mean_xp", "mean_y", "mean_t", "mean_P", "sigma_x", "sigma_P", "emitt_x", "emitt_y",
       "emitt_z", "emitt_4d", "emitt_6d", "beta_x", "alpha_y", "disp_x", "rmax90", "rmax99", "rmax", "N"]


def row_line():
    """Quadrupoles and drifts on several blocks of particles, with losses on
    apertures along the way and one displaced element."""
    parts = [hx.Drift(0.5), hx.Quadrupole(0.3, 100.0, 2.0), hx.Drift(1.0), hx.Quadrupole(0.3, 100.0, -2.0),
             hx.Drift(0.7), hx.Quadrupole(0.3, 100.0, 2.0)]
    parts[2].set_aperture(0.004, 0.003, "rectangular")
    parts[3].set_aperture(0.0035, 0.0035, "circular")
    parts[4].set_offsets(0.001, 0.0, 0.0, 0.0, 0.0, 0.0)
    return parts


def row_bunch(n=30_000):
    rng = np.random.default_rng(11)
    M = np.zeros((n, 6))
    M[:, :5] = rng.normal(size=(n, 5)) * [1.0, 0.5, 1.0, 0.5, 2.0]
    M[:, 5] = 100.0 * (1 + 0.01 * rng.normal(size=n))
    return hx.Bunch6d(MP, 1.0, 1.0, M)


@pytest.mark.parametrize("n", [30_000, 600, 1])
def test_rows_equal_get_info_after_each_element_and_keep_their_bits(n, threads_restored):
    """Large bunches are spread over the threads, small ones stay on the
    calling thread: the same bits either way."""
    parts, b = row_line(), row_bunch(n)
    line = hx.Lattice()
    for e in parts:
        line.append(e)
    fmt = " ".join("%" + name for name in ROW)
    tables = {}
    for t in [t for t in (1, 2, 3, 8) if t <= _Halvex.cvar.max_number_of_threads]:
        _Halvex.cvar.number_of_threads = t
        line.track(b)
        tables[t] = line.get_transport_table(fmt)
    for t, table in tables.items():
        assert np.array_equal(table, tables[1], equal_nan=True), f"{t} threads"
    table = tables[1]
    assert table.shape == (len(parts) + 1, len(ROW))
    if n > 1:
        assert table[0, -1] > table[-1, -1] > 0.5 * table[0, -1]  # some lost, most kept
    # The bits of get_info of the bunch after each element, tracked alone,
    # losses or not.
    for k, e in enumerate(parts, start=1):
        alone = hx.Lattice()
        alone.append(e)
        b = alone.track(b)
        info = b.get_info()
        expected = [getattr(info, "transmission" if name == "N" else name) for name in ROW]
        assert np.array_equal(table[k], expected, equal_nan=True), f"after element {k}"


@pytest.mark.parametrize("place", [0, 1])
def test_an_elements_own_exit_row_is_the_lattices_row_after_it(place):
    """At its exit an element with rows of its own records the statistics the
    lattice records after it: the same particles, the exit aperture's losses
    taken out, whether or not the lattice's row is taken in the last step."""
    rows = hx.Drift(1.5)
    rows.set_tt_nsteps(3)
    rows.set_aperture(0.0015, 0.0015, "circular")
    line = hx.Lattice()
    for e in [rows, hx.Drift(0.5)] if place == 0 else [hx.Drift(0.5), rows]:
        line.append(e)
    out = line.track(row_bunch(500))
    fmt = " ".join("%" + name for name in ROW)
    table = line.get_transport_table(fmt)
    exit_row, after = (3, 4) if place == 0 else (4, 5)
    assert 0 < table[after, -1] < 500
    # The lattice's row is taken once the lost particles are moved out (which
    # reorders the others): equal to rounding only.
    np.testing.assert_allclose(table[exit_row], table[after], rtol=1e-12, atol=0)
    info = out.get_info()
    np.testing.assert_allclose(table[-1], [getattr(info, "transmission" if f == "N" else f) for f in ROW],
                               rtol=1e-12, atol=0)


@pytest.mark.parametrize("place", ["in a run", "displaced", "alone"])
def test_the_row_after_the_last_particle_is_lost_is_the_empty_bunchs(place):
    """An empty bunch's statistics are all zero; its rows stand at their S."""
    wall = hx.Drift(0.2)
    wall.set_aperture(1e-3, 1e-3, "circular")
    if place == "displaced":
        wall.set_offsets(1e-12, 0.0, 0.0, 0.0, 0.0, 0.0)
    line = hx.Lattice()
    for e in [wall] if place == "alone" else [hx.Drift(0.5), wall, hx.Drift(0.3)]:
        line.append(e)
    M = np.zeros((3, 6))
    M[:, 0], M[:, 5] = 5.0, 1000.0  # mm, MeV/c
    out = line.track(hx.Bunch6d(MP, 1.0, 1.0, M))
    assert out.size() == 0 and line.get_lost_particles().shape[0] == 3
    table = line.get_transport_table(" ".join("%" + name for name in ROW))
    after = 1 if place == "alone" else 2
    assert not np.any(table[after:, 1:]), table
    np.testing.assert_allclose(table[after:, 0], [0.2] if place == "alone" else [0.7, 1.0], rtol=1e-15)  # m


@pytest.mark.parametrize("n", [5000, 7])
def test_rows_after_losses_are_the_statistics_of_the_bunch_left(n):
    """Rows after an aperture that takes most of the bunch: the bits of
    get_info of what it leaves, also for a few particles, where the 6-d
    emittance is ill-conditioned."""
    rng = np.random.default_rng(n)
    M = np.zeros((n, 6))
    M[:, :4] = rng.normal(size=(n, 4)) * [1.2, 0.3, 1.2, 0.3]  # mm, mrad
    M[:, 4] = rng.normal(size=n)  # mm/c
    M[:, 5] = 1000.0 * (1 + 1e-3 * rng.normal(size=n))
    wall = hx.Drift(0.3)
    wall.set_aperture(1e-3, 1e-3, "circular")
    parts = [hx.Quadrupole(0.4, 1000.0, 1.1), hx.Drift(0.3), wall, hx.Drift(0.2)]
    line = hx.Lattice()
    for e in parts:
        line.append(e)
    b = hx.Bunch6d(MP, 1.0, 1.0, M)
    out = line.track(b)
    assert 0.5 * n < line.get_lost_particles().shape[0] < n - 1
    fmt = "%S %N %mean_x %mean_xp %mean_y %mean_t %mean_P %sigma_x %sigma_y %sigma_t %sigma_P %emitt_x " \
          "%emitt_y %emitt_z %emitt_4d %emitt_6d %beta_x %alpha_y %disp_x %rmax %rmax90 %rmax99 %rmax99.9"
    table = line.get_transport_table(fmt)
    for k in range(1, len(parts) + 1):
        prefix = hx.Lattice()
        for e in parts[:k]:
            prefix.append(e)
        want = np.ravel(prefix.track(b).get_info().get_bunch_info(fmt))
        assert np.array_equal(table[k], want, equal_nan=True), f"after element {k}"
    assert np.array_equal(table[-1], np.ravel(out.get_info().get_bunch_info(fmt)), equal_nan=True)


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def _mallinfo2():
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    f = getattr(libc, "mallinfo2", None)  # glibc 2.33 on
    if f is not None:
        f.restype = _Mallinfo2
    return f


def allocated_mib():
    """What the process's code holds from malloc, in every arena: the blocks
    in use and the mapped ones. Unlike the resident size, no cache of the
    allocator and no trim threshold, which earlier frees move, counts in it."""
    info = _mallinfo2()()
    return (info.uordblks + info.hblkhd) / 2**20


@pytest.mark.skipif(_mallinfo2() is None, reason="reads glibc's count of the bytes in use")
def test_a_track_of_a_large_bunch_gives_its_memory_back():
    """What the track needs beside the bunch, several times its size, is
    freed when it returns (a script tracks once, then builds a field map)."""
    n = 1_000_000
    rng = np.random.default_rng(3)
    M = np.zeros((n, 6))
    M[:, :4] = rng.normal(size=(n, 4))  # mm, mrad
    M[:, 5] = 1000.0 * (1 + 1e-3 * rng.normal(size=n))
    b = hx.Bunch6d(MP, 1.0, 1.0, M)
    del M
    line = hx.Lattice()
    for _ in range(10):
        for e in (hx.Quadrupole(0.5, 1000.0, 1.2), hx.Drift(1.0), hx.Quadrupole(0.5, 1000.0, -1.2), hx.Drift(1.0)):
            line.append(e)
    before = allocated_mib()
    out = line.track(b)
    assert out.size() == n
    del out
    assert allocated_mib() - before < 8.0  # a bunch of them is 122 MiB

