"""Files of Bunch6dT and BeamT read back with NumPy dtypes; BeamT construction, access and messages."""

import math

import numpy as np
import pytest

import _Halvex as H
import halvex

EXTENDED = "\nAdditional information:\n"
HEADER = np.dtype([("version_length", "<u8"), ("version", "S5"), ("t", "<f8"), ("coasting", "<f8"),
                   ("count", "<u8")])
PARTICLE = np.dtype([("mass", "<f8"), ("Q", "<f8"), ("N", "<f8"), ("X", "<f8"), ("Px", "<f8"), ("Y", "<f8"),
                     ("Py", "<f8"), ("Z", "<f8"), ("Pz", "<f8"), ("t_lost", "<f8"), ("id", "<i4"),
                     ("pdg_id", "<i4")])
NEW_BEAMT = ("Wrong number or type of arguments for overloaded function 'new_BeamT'.\n"
             "  Possible C/C++ prototypes are:\n"
             "    BeamT::BeamT(Beam const &)\n    BeamT::BeamT(Bunch6dT const &)\n"
             "    BeamT::BeamT(Beam const &,Frame const &,bool)\n    BeamT::BeamT(Beam const &,Frame const &)\n"
             "    BeamT::BeamT(size_t,Bunch6dT const &,double)\n    BeamT::BeamT()\n")
BEAMT_APPEND = ("Wrong number or type of arguments for overloaded function 'BeamT_append'.\n"
                "  Possible C/C++ prototypes are:\n"
                "    BeamT::append(Bunch6dT,double)\n    BeamT::append(size_t,Bunch6dT const &,double)\n"
                "    BeamT::append(Bunch6dT const &)\n")


def bunch(n=3, t=2.5):
    M = np.column_stack([np.arange(6 * n, dtype=float).reshape(n, 6), np.full(n, 0.511), np.full(n, -1.0),
                         np.arange(1, n + 1, dtype=float), np.full(n, 4.0), 10 + np.arange(n)])
    b = halvex.Bunch6dT(M)
    b.t = t
    return b, M


def read_bunch(data, offset=0):
    header = np.frombuffer(data, HEADER, 1, offset)[0]
    particles = np.frombuffer(data, PARTICLE, int(header["count"]), offset + HEADER.itemsize)
    return header, particles, offset + HEADER.itemsize + PARTICLE.itemsize * int(header["count"])


def test_bunch_file_layout(tmp_path):
    b, M = bunch()
    b.set_coasting(7.0)
    b[1].lost_at(3.0)
    b[2].set_pdg_id(-11)
    path = tmp_path / "b.dat"
    path.write_bytes(b"x" * 1000)  # saving truncates what was there
    assert b.save(str(path))
    data = path.read_bytes()
    assert len(data) == 37 + 88 * 3
    header, particles, end = read_bunch(data)
    assert end == len(data)
    assert (header["version_length"], header["version"], header["t"], header["coasting"]) == (5, b"2.5.2", 2.5, 7.0)
    columns = ["X", "Px", "Y", "Py", "Z", "Pz", "mass", "Q", "N"]
    np.testing.assert_array_equal(np.column_stack([particles[c] for c in columns]), M[:, :9])
    assert math.isnan(particles["t_lost"][0]) and particles["t_lost"][1] == 3.0
    assert particles["id"].tolist() == [10, 11, 12] and particles["pdg_id"].tolist() == [0, 0, -11]


def test_empty_bunch_file_holds_its_time(tmp_path):
    path = str(tmp_path / "e.dat")
    empty = halvex.Bunch6dT()
    empty.t = 3.0
    assert empty.save(path)
    header, particles, end = read_bunch(open(path, "rb").read())
    assert end == 37 and header["t"] == 3.0 and len(particles) == 0


def test_load_round_trip_starts_particles_from_defaults(tmp_path):
    b, M = bunch()
    for p in b:
        p.t0, p.lifetime, p.Sx, p.anomalous_magnetic_moment = 5.0, 9.0, 0.3, 0.1
    path = str(tmp_path / "b.dat")
    assert b.save(path)
    target = halvex.Bunch6dT(1)
    target[0].t0 = 7.0
    assert target.load(path)
    assert target.t == 2.5 and len(target) == 3
    np.testing.assert_array_equal(target.get_phase_space("%X %Px %Y %Py %Z %Pz %m %Q %N %id"),
                                  np.delete(M, 9, axis=1))
    for p in target:  # not stored: defaults
        assert (p.t0, p.lifetime, p.Sx) == (-math.inf, math.inf, 0.0) and math.isnan(p.anomalous_magnetic_moment)
    assert len(halvex.Bunch6dT(path)) == 3


@pytest.mark.parametrize("cut", [1, 37, 37 + 88 * 2 + 40])
def test_damaged_file_leaves_the_bunch_unchanged(tmp_path, capfd, cut):
    b, M = bunch()
    path = tmp_path / "b.dat"
    b.save(str(path))
    path.write_bytes(path.read_bytes()[:cut])
    target, _ = bunch(2, t=9.0)
    assert not target.load(str(path))
    assert len(target) == 2 and target.t == 9.0
    assert "is truncated or not a valid bunch file" in capfd.readouterr().err


def test_file_failures(tmp_path, capfd):
    b, _ = bunch()
    missing = str(tmp_path / "none" / "b.dat")
    assert not b.save(missing)
    assert not b.load(missing)
    assert len(b) == 3
    assert capfd.readouterr().err == (f"error: cannot open output file '{missing}'\n"
                                      f"error: file '{missing}' does not exist\n")
    assert not b.save_as_dst_file(str(tmp_path / "d.dst"), 0.0)
    assert capfd.readouterr().err == "error: frequency must be != 0.0\n"
    assert not (tmp_path / "d.dst").exists()
    with pytest.raises(ValueError):
        b.save("a\0b")


def test_sdds_rows_share_the_time_and_keep_their_z(tmp_path):
    b, M = bunch()
    path = tmp_path / "b.sdds"
    assert b.save_as_sdds_file(str(path), "run 1")
    lines = path.read_text().splitlines()
    assert lines[0] == "SDDS1 " and '"run 1"' in lines[1]
    rows = np.array([[float(v) for v in line.split()] for line in lines[-3:]])
    P = np.linalg.norm(M[:, [1, 3, 5]], axis=1)
    np.testing.assert_allclose(rows[:, 0], M[:, 0])
    np.testing.assert_allclose(rows[:, 1], 1000 * M[:, 1] / M[:, 5], rtol=1e-9)
    np.testing.assert_allclose(rows[:, 4], M[:, 4])
    np.testing.assert_allclose(rows[:, 5], np.sqrt(0.511 ** 2 + P ** 2), rtol=1e-9)
    assert np.all(rows[:, 6] == rows[0, 6])
    assert rows[0, 6] == pytest.approx(2.5 / 299792458000.0, rel=1e-9)
    assert rows[:, -1].tolist() == [0, 1, 2]
    # the bunch's time, and the position and momentum of the centroid (no particle has id 0)
    t0, z0, p0, Q = (float(v) for v in lines[22:26])
    assert lines[26] == "         3"
    centroid = M[:, :6].mean(axis=0)
    assert (t0, z0, p0, Q) == pytest.approx(
        (2.5 / 299.792458, centroid[4] / 1000, np.linalg.norm(centroid[[1, 3, 5]]), -M[:, 8].sum() / 6241509074.460763),
        rel=1e-8)
    np.testing.assert_allclose(rows[:, 3], 1000 * M[:, 3] / M[:, 5], rtol=1e-9)
    np.testing.assert_allclose(rows[:, 7:10], M[:, [1, 3, 5]])
    np.testing.assert_allclose(rows[:, 10], P, rtol=1e-9)


def test_dst_file_of_the_good_particles(tmp_path):
    b, M = bunch()
    b[1].lost_at(0.0)
    path = tmp_path / "b.dst"
    assert b.save_as_dst_file(str(path), 1300.0)
    data = path.read_bytes()
    count = np.frombuffer(data, "<i4", 1, 2)[0]
    assert count == 2
    rows = np.frombuffer(data, "<f8", 12, 2 + 4 + 16 + 1).reshape(2, 6)
    np.testing.assert_allclose(rows[:, 0], M[[0, 2], 0] / 10)  # X in cm
    np.testing.assert_allclose(rows[:, 2], M[[0, 2], 2] / 10)
    assert np.frombuffer(data, "<f8", 1, len(data) - 8)[0] == 0.511


# ------------------------------------------------------------------ BeamT

def test_beam_file_layout_and_round_trip(tmp_path):
    b, M = bunch()
    beam = halvex.BeamT(2, b, 100.0)
    path = str(tmp_path / "beam.dat")
    assert beam.save(path)
    data = open(path, "rb").read()
    assert len(data) == 21 + 2 * 301
    assert np.frombuffer(data, "<u8", 1, 13)[0] == 2
    first, particles0, end = read_bunch(data, 21)
    second, particles1, end = read_bunch(data, end)
    assert end == len(data)
    np.testing.assert_allclose(particles1["Z"] - particles0["Z"], 100.0)
    loaded = halvex.BeamT()
    assert loaded.load(path)
    assert len(loaded) == 2
    np.testing.assert_array_equal(loaded[1].get_phase_space(), beam[1].get_phase_space())


def test_train_spacing_and_appends():
    b, M = bunch()
    z0 = M[:, 4].mean()
    train = halvex.BeamT(3, b, 100.0)
    assert [t.get_average_particle().Z for t in train] == pytest.approx([z0, z0 + 100, z0 + 200])
    assert len(halvex.BeamT(0, b, 100.0)) == 0
    beam = halvex.BeamT(b)
    b[0].X = 99.0
    assert beam[0][0].X == 0  # a copy
    beam[0][0].X = 5.0
    assert beam[0][0].X == 5.0  # a view into the beam
    beam.append(b)  # unshifted
    assert beam[1].get_average_particle().Z == z0
    beam.append(b, 0.0)
    assert beam[2].get_average_particle().Z == pytest.approx(z0)
    beam.append(2, b, -10.0)
    assert beam[4].get_average_particle().Z == pytest.approx(z0 - 20)
    assert len(beam) == beam.size() == 5
    assert [len(x) for x in beam] == [3] * 5


def test_lost_particles_are_not_shifted():
    b, M = bunch()
    b[2].lost_at(0.0)
    beam = halvex.BeamT(b)
    beam.append(b, 50.0)
    assert [p.Z for p in beam[1]] == pytest.approx(M[:, 4] + [50, 50, 0])


@pytest.mark.parametrize("call,exception,message", [
    (lambda b: H.BeamT___getitem__(H.new_BeamT(), 0), IndexError, "Index out of range"),
    (lambda b: H.BeamT___getitem__(H.new_BeamT(b), -1), IndexError, "Index out of range"),
    (lambda b: H.new_BeamT(None), TypeError,
     "invalid null reference in method 'new_BeamT', argument 1 of type 'Beam const &'" + EXTENDED + NEW_BEAMT),
    (lambda b: H.new_BeamT(b, b, 1), TypeError,
     "in method 'new_BeamT', argument 1 of type 'size_t'" + EXTENDED + NEW_BEAMT),
    (lambda b: H.new_BeamT(1, 2, 3, 4), TypeError,
     "new_BeamT expected at most 3 arguments, got 4" + EXTENDED + NEW_BEAMT),
    (lambda b: H.BeamT_append(H.new_BeamT(), -1, b, 1.0), OverflowError,
     "in method 'BeamT_append', argument 2 of type 'size_t'"),
    (lambda b: H.BeamT_append(H.new_BeamT(), b, "x"), TypeError,
     "in method 'BeamT_append', argument 3 of type 'double'" + EXTENDED + BEAMT_APPEND),
    (lambda b: H.BeamT_append(H.new_BeamT()), TypeError, BEAMT_APPEND),
    (lambda b: H.BeamT_save(H.new_BeamT(), 1), TypeError,
     "in method 'BeamT_save', argument 2 of type 'char const *'"),
])
def test_beam_messages(call, exception, message):
    with pytest.raises(exception) as error:
        call(H.new_Bunch6dT(1))
    assert str(error.value) == message


def test_empty_beam():
    beam = halvex.BeamT()
    assert len(beam) == 0 and beam.size() == 0 and list(beam) == []
