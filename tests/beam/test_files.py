"""Own binary bunch and beam files, SDDS1 and DST export, and Beam."""
import locale
import math
import os
import shutil
import stat
import subprocess

import numpy as np
import pytest

import _Halvex
import halvex
from halvex import Beam, BeamT, Bunch6d, Bunch6dT

CLIGHT_MM_PER_S = 299792458000.0  # c*t in mm for one second
NS = CLIGHT_MM_PER_S * 1e-9
NC = 6241509074.460763  # elementary charges in one nanocoulomb

# Layout tables of the own binary files, written out as NumPy dtypes.
VERSION = np.dtype([("length", "<u8"), ("text", "S5")])
BUNCH_HEADER = np.dtype([("version", VERSION), ("S", "<f8"), ("coasting", "<f8"), ("n", "<u8")])
PARTICLE = np.dtype(
    [(name, "<f8") for name in ("mass", "Q", "N", "x", "xp", "y", "yp", "t", "Pc", "S_lost")]
    + [("id", "<i4"), ("pdg_id", "<i4")]
)
BEAM_HEADER = np.dtype([("version", VERSION), ("m", "<u8")])
DST_HEADER = np.dtype(
    [("b0", "u1"), ("b1", "u1"), ("n", "<i4"), ("zero", "<f8"), ("f", "<f8"), ("b22", "u1")]
)


def test_layout_tables():
    assert (VERSION.itemsize, BUNCH_HEADER.itemsize, PARTICLE.itemsize) == (13, 37, 88)
    assert BEAM_HEADER.itemsize == 21 and DST_HEADER.itemsize == 23
    # the two 32-bit ids share the last 8 bytes of a record
    assert (PARTICLE.fields["S_lost"][1], PARTICLE.fields["id"][1], PARTICLE.fields["pdg_id"][1]) == (72, 80, 84)


def phase_space(n, seed=1, first_id=0):
    """Rows x, xp, y, yp, t, Pc, mass, Q, N, id of n particles."""
    rng = np.random.default_rng(seed)
    M = np.empty((n, 10))
    M[:, 0:4] = rng.normal(0.0, [1.0, 2.0, 1.5, 0.5], (n, 4))
    M[:, 4] = rng.normal(100.0, 3.0, n)
    M[:, 5] = rng.normal(200.0, 1.0, n)
    M[:, 6] = 0.51099895
    M[:, 7] = -1.0
    M[:, 8] = rng.uniform(1e3, 2e3, n)
    M[:, 9] = np.arange(first_id, first_id + n)
    return M


def make_bunch(n, S=0.0, seed=1, lost=(), coasting=0.0):
    b = Bunch6d(phase_space(n, seed), S)
    b.set_coasting(coasting)
    for i in range(n):
        b[i].set_pdg_id(11 + i)
    for i in lost:
        b[i].S_lost = 0.25 * (i + 1)
    return b


def stored_fields(b):
    """Every field the file stores, as one structured array."""
    out = np.zeros(len(b), PARTICLE)
    for i, p in enumerate(b):
        for name in PARTICLE.names[:10]:
            out[name][i] = getattr(p, name)
        out["id"][i], out["pdg_id"][i] = p.get_id(), p.get_pdg_id()
    return out


def same_bits(a, b):
    return a.tobytes() == b.tobytes()


# ---------------------------------------------------------------- own files


def test_bunch_file_layout(tmp_path):
    b = make_bunch(3, S=2.5, lost=[1], coasting=7.0)
    path = tmp_path / "b.dat"
    assert b.save(str(path)) is True
    raw = path.read_bytes()
    assert len(raw) == 37 + 88 * 3
    head = np.frombuffer(raw, BUNCH_HEADER, 1)[0]
    assert head["version"]["length"] == 5 and head["version"]["text"] == b"2.5.2"
    assert (head["S"], head["coasting"], head["n"]) == (2.5, 7.0, 3)
    records = np.frombuffer(raw, PARTICLE, 3, offset=37)
    assert same_bits(records, stored_fields(b))
    assert np.isnan(records["S_lost"][[0, 2]]).all() and records["S_lost"][1] == 0.5
    assert list(records["pdg_id"]) == [11, 12, 13]


def test_empty_bunch_is_37_bytes(tmp_path):
    b = Bunch6d()
    b.S = 2.5
    path = tmp_path / "e.dat"
    assert b.save(str(path))
    assert path.read_bytes() == (
        bytes([5, 0, 0, 0, 0, 0, 0, 0]) + b"2.5.2" + np.float64(2.5).tobytes() + bytes(16)
    )


def test_beam_file_layout(tmp_path):
    bunches = [make_bunch(3, S=1.0, seed=1), make_bunch(0, S=2.0), make_bunch(2, S=3.0, seed=2)]
    beam = Beam()
    for b in bunches:
        beam.append(b)
    path = tmp_path / "beam.dat"
    assert beam.save(str(path))
    raw = path.read_bytes()
    assert len(raw) == 21 + sum(37 + 88 * len(b) for b in bunches)
    head = np.frombuffer(raw, BEAM_HEADER, 1)[0]
    assert head["version"]["text"] == b"2.5.2" and head["m"] == 3
    offset = 21
    for b in bunches:
        h = np.frombuffer(raw, BUNCH_HEADER, 1, offset)[0]
        assert (h["S"], h["n"]) == (b.S, len(b))
        assert same_bits(np.frombuffer(raw, PARTICLE, len(b), offset + 37), stored_fields(b))
        offset += 37 + 88 * len(b)
    assert offset == len(raw)


def fresh_bunch():
    return Bunch6d()


def used_bunch():
    """A bunch whose particles carry fields the file does not hold."""
    b = make_bunch(5, seed=9)
    for p in b:
        p.lifetime = 0.0  # decayed: would stay dead if the slot were reused
        p.Sx, p.Sy, p.Sz, p.anomalous_magnetic_moment = 0.1, 0.2, 0.3, 0.5
    return b


@pytest.mark.parametrize("target", [fresh_bunch, used_bunch], ids=["fresh", "reused"])
def test_bunch_round_trip(tmp_path, target):
    b = make_bunch(3, S=1.25, lost=[2], coasting=4.0)
    b.save(str(tmp_path / "b.dat"))
    c = target()
    assert c.load(str(tmp_path / "b.dat")) is True
    assert (c.S, c.coasting(), len(c)) == (1.25, 4.0, 3)
    assert same_bits(stored_fields(c), stored_fields(b))
    for p in c:  # fields the record does not hold start from their defaults
        assert p.lifetime == math.inf
        assert (p.Sx, p.Sy, p.Sz) == (0.0, 0.0, 0.0)
        assert math.isnan(p.anomalous_magnetic_moment)
    assert [p.is_valid() for p in c] == [True, True, False]


def test_bunch_from_file_name(tmp_path):
    b = make_bunch(4, S=3.0)
    b.save(str(tmp_path / "b.dat"))
    c = Bunch6d(str(tmp_path / "b.dat"))
    assert same_bits(stored_fields(c), stored_fields(b)) and c.S == 3.0


def test_beam_round_trip_replaces_bunches(tmp_path):
    beam = Beam(2, make_bunch(3, lost=[0]), 10.0)
    beam.append(Bunch6d())
    beam.save(str(tmp_path / "beam.dat"))
    other = Beam(5, make_bunch(1, seed=4), 1.0)
    assert other.load(str(tmp_path / "beam.dat")) is True
    assert len(other) == 3
    for i in range(3):
        assert same_bits(stored_fields(other[i]), stored_fields(beam[i]))
        assert other[i].S == beam[i].S


@pytest.mark.parametrize("kind", ["bunch", "beam"])
def test_save_truncates_longer_file(tmp_path, kind):
    path = str(tmp_path / "f.dat")
    if kind == "bunch":
        long, short = make_bunch(10), make_bunch(1)
        size = 37 + 88
    else:
        long, short = Beam(3, make_bunch(4), 1.0), Beam(make_bunch(1))
        size = 21 + 37 + 88
    long.save(path)
    assert short.save(path)
    assert os.path.getsize(path) == size


WRITERS = {
    "bunch": lambda b, path: b.save(path),
    "beam": lambda b, path: Beam(b).save(path),
    "sdds": lambda b, path: b.save_as_sdds_file(path),
    "dst": lambda b, path: b.save_as_dst_file(path, 100.0),
}


# Saves that fail on a missing folder, with what each prints.
FAILING_SAVES = {
    "save": (lambda b, path: b.save(path), "error: cannot open output file '{}'\n"),
    "sdds": (lambda b, path: b.save_as_sdds_file(path), "error: couldn't open file\n"),
    "dst": (lambda b, path: b.save_as_dst_file(path, 100.0), "error: couldn't open file\n"),
    "dstT": (lambda b, path: Bunch6dT(b).save_as_dst_file(path, 100.0), "error: couldn't open file\n"),
}


@pytest.mark.parametrize("calls", [("save", "save"), ("sdds", "sdds"), ("sdds", "dst", "dstT")])
def test_each_failed_save_says_why_though_the_one_before_said_the_same(tmp_path, capfd, calls):
    """Standard error drops a line equal to the one before it within a call
    only: a script that does not look at the results still learns of each."""
    bunch, path = make_bunch(2), str(tmp_path / "missing" / "b.dat")
    capfd.readouterr()
    for name in calls:
        assert FAILING_SAVES[name][0](bunch, path) is False
    assert capfd.readouterr().err == "".join(FAILING_SAVES[name][1].format(path) for name in calls)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs a device that refuses writes")
@pytest.mark.parametrize("kind", WRITERS)
def test_failed_write_is_reported(kind):
    assert WRITERS[kind](make_bunch(2), "/dev/full") is False


# Every writer of a whole file, in both coordinate kinds.
EVERY_WRITER = dict(
    WRITERS,
    bunchT=lambda b, path: Bunch6dT(b).save(path),
    beamT=lambda b, path: BeamT(Beam(b)).save(path),
    sddsT=lambda b, path: Bunch6dT(b).save_as_sdds_file(path),
    dstT=lambda b, path: Bunch6dT(b).save_as_dst_file(path, 100.0),
)
OWN_FILES = ("bunch", "beam", "bunchT", "beamT")


@pytest.mark.parametrize("umask", [0, 0o027])
@pytest.mark.parametrize("kind", EVERY_WRITER)
def test_new_file_mode(tmp_path, kind, umask):
    """Own files are created 0644, the exports 0666, both less the umask, as open() does."""
    path = str(tmp_path / "f")
    old = os.umask(umask)
    try:
        assert EVERY_WRITER[kind](make_bunch(2), path)
    finally:
        os.umask(old)
    assert os.stat(path).st_mode & 0o777 == (0o644 if kind in OWN_FILES else 0o666) & ~umask


# Every file function given None for its file name: the library receives a null
# name, fails like a file that cannot be opened and leaves its object as it was.
NULL_NAME_CALLS = [
    ("Bunch6d_save", _Halvex.new_Bunch6d, (), "error: cannot open output file ''\n"),
    ("Bunch6d_load", _Halvex.new_Bunch6d, (), "error: file '' does not exist\n"),
    ("Beam_save", _Halvex.new_Beam, (), "error: cannot open output file ''\n"),
    ("Beam_load", _Halvex.new_Beam, (), "error: file '' does not exist\n"),
    ("Bunch6dT_save", _Halvex.new_Bunch6dT, (), "error: cannot open output file ''\n"),
    ("Bunch6dT_load", _Halvex.new_Bunch6dT, (), "error: file '' does not exist\n"),
    ("BeamT_save", _Halvex.new_BeamT, (), "error: cannot open output file ''\n"),
    ("BeamT_load", _Halvex.new_BeamT, (), "error: file '' does not exist\n"),
    ("Bunch6d_save_as_sdds_file", _Halvex.new_Bunch6d, (), "error: couldn't open file\n"),
    ("Bunch6d_save_as_sdds_file", _Halvex.new_Bunch6d, ("text",), "error: couldn't open file\n"),
    ("Bunch6dT_save_as_sdds_file", _Halvex.new_Bunch6dT, (), "error: couldn't open file\n"),
    ("Bunch6d_save_as_dst_file", _Halvex.new_Bunch6d, (1.0,), "error: couldn't open file\n"),
    ("Bunch6dT_save_as_dst_file", _Halvex.new_Bunch6dT, (1.0,), "error: couldn't open file\n"),
]


@pytest.mark.parametrize("function,make,extra,err", NULL_NAME_CALLS,
                         ids=[c[0] + "_%d" % len(c[2]) for c in NULL_NAME_CALLS])
def test_none_as_file_name(diagnostics, function, make, extra, err):
    target = make()
    size = getattr(_Halvex, function.split("_")[0] + "_size")
    assert diagnostics(lambda: getattr(_Halvex, function)(target, None, *extra)) == (False, err)
    assert size(target) == 0


# Every class with an own binary file, holding two particles.
SAVED = {
    "Bunch6d": lambda: make_bunch(2),
    "Beam": lambda: Beam(make_bunch(2)),
    "Bunch6dT": lambda: Bunch6dT(make_bunch(2)),
    "BeamT": lambda: BeamT(Beam(make_bunch(2))),
}


@pytest.mark.parametrize("kind", SAVED)
def test_save_into_missing_directory(tmp_path, diagnostics, kind):
    """A script that does not look at the result still learns that nothing was saved."""
    path = str(tmp_path / "missing" / "b.dat")
    target = SAVED[kind]()
    assert diagnostics(lambda: target.save(path)) == (False, "error: cannot open output file '" + path + "'\n")
    assert not (tmp_path / "missing").exists()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs a device that refuses writes")
@pytest.mark.parametrize("kind", SAVED)
def test_failed_write_names_the_file(diagnostics, kind):
    target = SAVED[kind]()
    assert diagnostics(lambda: target.save("/dev/full")) == (False, "error: cannot write output file '/dev/full'\n")


def damaged_files():
    """(name, bytes) of files that must not load, built from a good bunch file."""
    header = BUNCH_HEADER.itemsize
    good = np.zeros(1, BUNCH_HEADER)
    good["version"] = (5, b"2.5.2")
    good["n"] = 2
    records = np.zeros(2, PARTICLE).tobytes()
    whole = good.tobytes() + records
    huge = good.copy()
    huge["n"] = 2**64 - 1
    big_version = np.zeros(1, VERSION)
    big_version["length"] = 2**62
    return [
        ("empty", b""),
        ("in_version", whole[:10]),
        ("before_count", whole[:29]),
        ("in_count", whole[:33]),
        ("in_first_record", whole[: header + 40]),
        ("one_byte_short", whole[:-1]),
        ("huge_count", huge.tobytes() + records),
        ("count_fits_only_as_bytes", huge.tobytes()[:29] + np.uint64(2 * 88).tobytes() + records),
        ("huge_version_length", big_version.tobytes() + b"2.5.2" + whole[13:]),
    ]


@pytest.mark.parametrize("name,content", damaged_files(), ids=[n for n, _ in damaged_files()])
@pytest.mark.parametrize("kind", ["bunch", "beam"])
def test_damaged_file_fails_and_changes_nothing(tmp_path, diagnostics, name, content, kind):
    path = tmp_path / "bad.dat"
    if kind == "beam":  # the same damage one level down: inside the only bunch
        content = np.array([(5, b"2.5.2")], VERSION).tobytes() + np.uint64(1).tobytes() + content
    path.write_bytes(content)
    target = make_bunch(3, S=4.0, coasting=1.0) if kind == "bunch" else Beam(2, make_bunch(3), 5.0)
    before = target.save(str(tmp_path / "before.dat")) and (tmp_path / "before.dat").read_bytes()
    loaded, err = diagnostics(lambda: target.load(str(path)))
    assert loaded is False
    assert err.startswith("error: file '" + str(path) + "'")
    target.save(str(tmp_path / "after.dat"))
    assert (tmp_path / "after.dat").read_bytes() == before


def test_beam_with_huge_bunch_count_fails(tmp_path):
    path = tmp_path / "beam.dat"
    path.write_bytes(np.array([((5, b"2.5.2"), 2**63)], BEAM_HEADER).tobytes() + bytes(37))
    beam = Beam(make_bunch(2))
    assert beam.load(str(path)) is False
    assert len(beam) == 1 and len(beam[0]) == 2


@pytest.mark.parametrize("kind", ["bunch", "beam"])
def test_missing_file(tmp_path, diagnostics, kind):
    target = make_bunch(2) if kind == "bunch" else Beam(make_bunch(2))
    path = str(tmp_path / "nope.dat")
    assert diagnostics(lambda: target.load(path)) == (False, "error: file '" + path + "' does not exist\n")
    assert len(target) == (2 if kind == "bunch" else 1)


def test_version_text_is_not_compared(tmp_path):
    tail = np.array([1.0, 0.0]).tobytes() + np.uint64(1).tobytes() + np.zeros(1, PARTICLE).tobytes()
    (tmp_path / "v.dat").write_bytes(np.uint64(0).tobytes() + tail)
    b = Bunch6d()
    assert b.load(str(tmp_path / "v.dat")) and len(b) == 1 and b.S == 1.0


def test_file_name_with_nul_is_refused(tmp_path):
    with pytest.raises(ValueError):
        make_bunch(1).save(str(tmp_path / "a\0b"))


# ---------------------------------------------------------------- replacing a file


def open_failure(kind, path):
    return "error: cannot open output file '%s'\n" % path if kind in OWN_FILES else "error: couldn't open file\n"


def write_failure(kind, path):
    """What a write cut short prints, the same for every writer."""
    return "error: cannot write output file '%s'\n" % path


# A child whose files cannot grow past 8 KiB, as on a full disk or quota, writes
# 20,000 particles (at least 960 kB in every format).
LIMITED_WRITE = """
import importlib.util, resource, signal, sys
sys.dont_write_bytecode = True
sys.path.insert(0, {package!r})
spec = importlib.util.spec_from_file_location("file_tests", {tests!r})
tests = importlib.util.module_from_spec(spec)
spec.loader.exec_module(tests)
bunch = tests.Bunch6d(tests.phase_space(20000))
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))
print(tests.EVERY_WRITER[{kind!r}](bunch, {path!r}))
"""


@pytest.mark.parametrize("old, links", [(bytes(range(256)) * 48 + bytes(112), 1), (None, 1),
                                        (bytes(range(256)) * 48 + bytes(112), 2)],
                         ids=["existing", "absent", "written in place"])
@pytest.mark.parametrize("kind", EVERY_WRITER)
def test_write_cut_short_keeps_the_old_file(tmp_path, run_import, kind, old, links):
    path = tmp_path / "f.dat"
    if old is not None:
        path.write_bytes(old)  # 12,400 bytes
    if links == 2:
        os.link(path, tmp_path / "g.dat")
    code = LIMITED_WRITE.format(package=os.path.dirname(os.path.dirname(halvex.__file__)), tests=__file__,
                                kind=kind, path=str(path))
    child = run_import({"HALVEX_NO_UPDATE_CHECK": "1", "HALVEX_NOSPLASH": "1"}, code)
    assert (child.stdout, child.stderr) == ("False\n", write_failure(kind, str(path)))
    assert sorted(os.listdir(tmp_path)) == ([] if old is None else ["f.dat", "g.dat"][:links])
    if old is not None:
        assert path.read_bytes() == old and os.stat(path).st_nlink == links


LOADERS = {"bunch": Bunch6d, "beam": Beam, "bunchT": Bunch6dT, "beamT": BeamT}


@pytest.mark.parametrize("old_size", [100, 10_000_000], ids=["shorter", "longer"])
@pytest.mark.parametrize("kind", EVERY_WRITER)
def test_save_over_a_file_of_two_links_writes_it_in_place(tmp_path, kind, old_size):
    """A file of two links keeps both: the save copies its whole output into
    the file, and both names read what a new file gets, cut to its length,
    which loads back."""
    b = Bunch6d(phase_space(30000))  # 2.6 MB or more in every format
    assert EVERY_WRITER[kind](b, str(tmp_path / "new"))
    new = (tmp_path / "new").read_bytes()
    path = tmp_path / "f.dat"
    path.write_bytes(bytes(range(256)) * (old_size // 256) + bytes(old_size % 256))
    os.link(path, tmp_path / "other")
    inode = os.stat(path).st_ino
    assert EVERY_WRITER[kind](b, str(path)) is True
    assert (os.stat(path).st_ino, os.stat(path).st_nlink) == (inode, 2)
    assert path.read_bytes() == new and (tmp_path / "other").read_bytes() == new
    if kind in LOADERS:
        loaded = LOADERS[kind]()
        assert loaded.load(str(tmp_path / "other")) is True
        assert loaded.save(str(tmp_path / "again")) and (tmp_path / "again").read_bytes() == new


@pytest.mark.parametrize("link", ["to_file", "to_link", "dangling"])
@pytest.mark.parametrize("kind", EVERY_WRITER)
def test_symbolic_link_keeps_naming_its_file(tmp_path, kind, link):
    """The file a link names gets the new content, beside it in its own directory; the links stay."""
    b = make_bunch(3)
    assert EVERY_WRITER[kind](b, str(tmp_path / "plain"))
    for folder in ("data", "other"):
        (tmp_path / folder).mkdir()
    target = tmp_path / "data" / "f.dat"
    if link != "dangling":
        target.write_bytes(b"old" * 1000)
    os.symlink("data/f.dat", tmp_path / "first")
    os.symlink("../first", tmp_path / "other" / "second")  # relative to its own directory
    name = tmp_path / ("other/second" if link == "to_link" else "first")
    assert EVERY_WRITER[kind](b, str(name)) is True
    assert (os.readlink(tmp_path / "first"), os.readlink(tmp_path / "other" / "second")) == ("data/f.dat", "../first")
    assert target.read_bytes() == (tmp_path / "plain").read_bytes()
    assert [os.listdir(tmp_path / folder) for folder in ("data", "other")] == [["f.dat"], ["second"]]
    assert sorted(os.listdir(tmp_path)) == ["data", "first", "other", "plain"]


@pytest.mark.parametrize("kind", EVERY_WRITER)
def test_replaced_file_keeps_its_mode(tmp_path, kind):
    path = tmp_path / "f"
    path.write_bytes(b"old")
    os.chmod(path, 0o600)
    assert EVERY_WRITER[kind](make_bunch(2), str(path))
    assert os.stat(path).st_mode & 0o7777 == 0o600 and path.stat().st_size > 3


@pytest.mark.parametrize("kind", EVERY_WRITER)
def test_fifo_and_device_are_written_in_place(tmp_path, kind):
    b = make_bunch(2)
    assert EVERY_WRITER[kind](b, str(tmp_path / "plain"))
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # The library keeps the interpreter lock while it writes, so no thread of
    # this process could read: the reader is open before the save (which then
    # finds it at once) and drains the pipe after it.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        assert EVERY_WRITER[kind](b, str(fifo)) is True
        received = b""
        while chunk := os.read(reader, 1 << 16):
            received += chunk
    finally:
        os.close(reader)
    assert received == (tmp_path / "plain").read_bytes()
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and sorted(os.listdir(tmp_path)) == ["fifo", "plain"]
    assert EVERY_WRITER[kind](b, os.devnull) is True
    assert stat.S_ISCHR(os.lstat(os.devnull).st_mode)


@pytest.mark.parametrize("where", ["directory", "missing_directory"])
@pytest.mark.parametrize("kind", EVERY_WRITER)
def test_unopenable_name_creates_nothing(tmp_path, diagnostics, kind, where):
    (tmp_path / "d").mkdir()
    path = str(tmp_path / "d") if where == "directory" else str(tmp_path / "missing" / "f")
    b = make_bunch(2)
    assert diagnostics(lambda: EVERY_WRITER[kind](b, path)) == (False, open_failure(kind, path))
    assert os.listdir(tmp_path) == ["d"] and os.listdir(tmp_path / "d") == []


# ---------------------------------------------------------------- SDDS

SDDS_HEADER = [
    "SDDS1 ",
    None,  # description
    "&parameter name=prps, format_string=%s, type=string, &end ",
    '&parameter name=t0,symbol=t0,units=ns,description="reference time", type=double, &end ',
    '&parameter name=z0,symbol=z0,units=m,description="reference position", type=double, &end ',
    '&parameter name=p0,symbol=P0,units=MeV/c,description="reference momentum", type=double, &end ',
    '&parameter name=Q,symbol=Q,units=nC,description="total charge", type=double, &end ',
    '&column name=x,symbol=x,units=mm,description="horizontal position", type=double, &end ',
    "&column name=xp,symbol=x',units=mrad,description=\"horizontal slope\", type=double, &end ",
    '&column name=y,symbol=y,units=mm,description="vertical position", type=double, &end ',
    "&column name=yp,symbol=y',units=mrad,description=\"vertical slope\", type=double, &end ",
    '&column name=z,symbol=z,units=mm,description="longitudinal position", type=double, &end ',
    '&column name=E,symbol=E,units=MeV,description="energy", type=double, &end ',
    '&column name=t,symbol=t,units=s,description="time", type=double, &end ',
    '&column name=px,symbol=Px,units=MeV/c,description="horizontal momentum", type=double, &end ',
    '&column name=py,symbol=Py,units=MeV/c,description="vertical momentum", type=double, &end ',
    '&column name=pz,symbol=Pz,units=MeV/c,description="longitudinal momentum", type=double, &end ',
    '&column name=p,symbol=P,units=MeV/c,description="total momentum", type=double, &end ',
    '&column name=ID, description="particle index",type=double, &end ',
    "&data mode=ascii, &end",
    "! page number 1",
]
SDDS_COLUMNS = ["x", "xp", "y", "yp", "z", "E", "t", "px", "py", "pz", "p", "ID"]


def unquote(text):
    """Reads one SDDS quoted string with backslash escapes."""
    assert text[0] == '"' and text[-1] == '"'
    out, i = [], 1
    while i < len(text) - 1:
        c = text[i]
        if c == '"':
            raise ValueError("unescaped quote")
        if c == "\\":
            i += 1
            c = {"n": "\n", "r": "\r"}.get(text[i], text[i])
        out.append(c)
        i += 1
    return "".join(out)


def read_sdds(path):
    with open(path, newline="") as f:
        lines = f.read().split("\n")
    assert lines[-1] == ""
    head = lines[: len(SDDS_HEADER)]
    for got, want in zip(head, SDDS_HEADER):
        if want is not None:
            assert got == want
    assert head[1].startswith("&description text=") and head[1].endswith(", &end")
    description = unquote(head[1][len("&description text="): -len(", &end")])
    page = lines[len(SDDS_HEADER): -1]
    assert unquote(page[0]) == description
    t0, z0, p0, Q = (float(v) for v in page[1:5])
    assert page[5] == "         %d" % (len(page) - 6)
    rows = []
    for r in page[6:]:  # eleven "%16.9e" fields, each followed by one blank, then the ID
        fields = [r[17 * k: 17 * k + 16] for k in range(11)]
        assert all(r[17 * k + 16] == " " for k in range(11))
        rows.append([float(v) for v in fields] + [int(r[17 * 11:])])
    rows = np.array(rows).reshape(-1, 12)
    return description, (t0, z0, p0, Q), rows, page[1:5]


def test_sdds_rows_and_parameters(tmp_path):
    b = make_bunch(4, S=1.5, lost=[1])
    b[2].xp, b[2].yp = 0.0, 0.0
    path = str(tmp_path / "b.sdds")
    assert b.save_as_sdds_file(path, "my beam") is True
    description, (t0, z0, p0, Q), rows, texts = read_sdds(path)
    assert description == "my beam"
    M = b.get_phase_space("%x %xp %y %yp %t %Pc %m %Q %N", "good")
    x, xp, y, yp, t, P, m, q, N = M.T
    assert texts[0] == "%16.9e" % (b[0].t / NS)
    assert (t0, z0, p0) == pytest.approx((b[0].t / NS, 1.5, b[0].Pc), rel=1e-9)
    assert Q == pytest.approx(np.sum(q * N) / NC, rel=1e-9)
    norm = np.sqrt(xp**2 + yp**2 + 1e6)
    want = np.column_stack(
        [x, xp, y, yp, np.full(3, 1500.0), np.hypot(m, P), t / CLIGHT_MM_PER_S,
         xp * P / norm, yp * P / norm, 1000 * P / norm, P, np.arange(3)]
    )
    np.testing.assert_allclose(rows, want, rtol=1e-8, atol=1e-300)
    assert rows[1, 7] == 0.0 and rows[1, 8] == 0.0 and rows[1, 9] == pytest.approx(rows[1, 10], rel=1e-9)
    # momentum components make up the total momentum
    np.testing.assert_allclose(np.linalg.norm(rows[:, 7:10], axis=1), rows[:, 10], rtol=1e-8)


@pytest.mark.parametrize(
    "description",
    ['say "hi"', "back\\slash", "two\nlines", 'all \\ " \n\r of them', ""],
)
def test_sdds_description_is_escaped(tmp_path, description):
    path = str(tmp_path / "d.sdds")
    assert make_bunch(2).save_as_sdds_file(path, description)
    assert read_sdds(path)[0] == description


def test_sdds_default_description_and_truncation(tmp_path):
    path = tmp_path / "d.sdds"
    path.write_text("x" * 100000)
    assert make_bunch(2).save_as_sdds_file(str(path))
    description = read_sdds(str(path))[0]
    assert description.startswith("This file was created by Halvex 2.5.2 (")
    assert "<" in description and "@" in description and description.endswith(">)")


def test_sdds_without_alive_particle(tmp_path, diagnostics):
    b = make_bunch(2, lost=[0, 1])
    path = str(tmp_path / "none.sdds")
    assert diagnostics(lambda: b.save_as_sdds_file(path)) == (True, (
        "warning: as the beam's first particle was lost, Bunch6d::save_as_sdds_file() will use the beam "
        "centroid as reference particle.\n"))
    _, _, rows, _ = read_sdds(path)
    assert rows.shape == (0, 12)


def test_sdds_cannot_open(tmp_path, diagnostics):
    b = make_bunch(1)
    assert diagnostics(lambda: b.save_as_sdds_file(str(tmp_path / "no" / "f.sdds"))) == (
        False, "error: couldn't open file\n")


@pytest.fixture(scope="module")
def comma_locale(tmp_path_factory):
    """A locale whose decimal separator is a comma, built for the test; its name."""
    source = "/usr/share/i18n/locales/de_DE"
    if not shutil.which("localedef") or not os.path.exists(source):
        pytest.skip("needs localedef and the de_DE locale source")
    folder = tmp_path_factory.mktemp("locale")
    subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(folder / "de_DE.UTF-8")], capture_output=True)
    if not (folder / "de_DE.UTF-8").exists():
        pytest.skip("localedef could not build the locale")
    return str(folder), "de_DE.UTF-8"


@pytest.mark.parametrize("kind", ["Bunch6d", "Bunch6dT"])
def test_exports_ignore_the_process_locale(tmp_path, monkeypatch, comma_locale, kind):
    """A script that chose a locale with a decimal comma writes the same bytes."""
    b = make_bunch(3, S=1.5, lost=[1])
    b = b if kind == "Bunch6d" else Bunch6dT(b)
    writers = {"sdds": lambda p: b.save_as_sdds_file(p, "d"), "dst": lambda p: b.save_as_dst_file(p, 1234.5)}
    for name, write in writers.items():
        assert write(str(tmp_path / (name + ".C")))
    folder, locale_name = comma_locale
    monkeypatch.setenv("LOCPATH", folder)
    saved = locale.setlocale(locale.LC_ALL)
    try:
        locale.setlocale(locale.LC_ALL, locale_name)
        assert locale.localeconv()["decimal_point"] == ","
        for name, write in writers.items():
            assert write(str(tmp_path / (name + ".comma")))
    finally:
        locale.setlocale(locale.LC_ALL, saved)
    for name in writers:
        assert (tmp_path / (name + ".comma")).read_bytes() == (tmp_path / (name + ".C")).read_bytes(), name


# ---------------------------------------------------------------- DST


def read_dst(path):
    raw = open(path, "rb").read()
    head = np.frombuffer(raw, DST_HEADER, 1)[0]
    n = int(head["n"])
    assert len(raw) == 31 + 48 * n
    rows = np.frombuffer(raw, "<f8", 6 * n, 23).reshape(n, 6)
    mass = np.frombuffer(raw, "<f8", 1, 23 + 48 * n)[0]
    return head, rows, mass


@pytest.mark.parametrize("frequency", [2998.5, 1e7, 0.1, -750.0, 1234567.0])
def test_dst_file(tmp_path, frequency):
    b = make_bunch(3, lost=[0])
    b[0].mass = 938.0  # the trailing mass is the first stored particle's, lost or not
    path = str(tmp_path / "b.dst")
    assert b.save_as_dst_file(path, frequency) is True
    head, rows, mass = read_dst(path)
    assert (head["b0"], head["b1"], head["n"], head["zero"], head["f"], head["b22"]) == (
        0xFD, ord("P"), 2, 0.0, frequency, ord("T"))
    assert mass == 938.0
    M = b.get_phase_space("%x %xp %y %yp %deg@" + "%g" % frequency + " %K", "good")
    np.testing.assert_array_equal(rows[:, [0, 2]], M[:, [0, 2]] / 10)
    np.testing.assert_array_equal(rows[:, [1, 3]], M[:, [1, 3]] / 1000)
    np.testing.assert_array_equal(rows[:, 4], (math.pi * M[:, 4]) / 180)
    x, xp, y, yp, t, P, m = b.get_phase_space("%x %xp %y %yp %t %Pc %m", "good").T
    np.testing.assert_allclose(rows[:, 5], np.hypot(m, P) - m, rtol=1e-12)
    # the phase uses the frequency as the format text holds it: six significant digits
    f = float("%g" % frequency)
    phase = np.fmod(f * t * 1000 * 360 / 299792458, 360)
    np.testing.assert_allclose(rows[:, 4], np.pi * phase / 180, rtol=1e-9)


def test_dst_first_bytes(tmp_path):
    path = tmp_path / "b.dst"
    make_bunch(2).save_as_dst_file(str(path), 1300.0)
    assert path.read_bytes()[:6] == bytes([0xFD, 0x50, 2, 0, 0, 0]) and path.stat().st_size == 127


def test_dst_without_alive_particle_is_empty(tmp_path):
    path = tmp_path / "e.dst"
    path.write_bytes(b"old content")
    assert make_bunch(2, lost=[0, 1]).save_as_dst_file(str(path), 100.0) is True
    assert path.read_bytes() == b""


@pytest.mark.parametrize("frequency", [0.0, -0.0])
def test_dst_zero_frequency(tmp_path, diagnostics, frequency):
    path = tmp_path / "z.dst"
    path.write_bytes(b"keep")
    b = make_bunch(2)
    assert diagnostics(lambda: b.save_as_dst_file(str(path), frequency)) == (
        False, "error: frequency must be != 0.0\n")
    assert path.read_bytes() == b"keep"


def test_dst_cannot_open(tmp_path, diagnostics):
    b = make_bunch(1)
    assert diagnostics(lambda: b.save_as_dst_file(str(tmp_path / "no" / "f.dst"), 10.0)) == (
        False, "error: couldn't open file\n")


# ---------------------------------------------------------------- Beam


def alive_mean_t(b):
    return b.get_phase_space("%t", "good")[:, 0].mean()


def test_shifting_append_spaces_centroids():
    b = make_bunch(6, seed=3, lost=[2])
    lost_t = b[2].t
    beam = Beam(3, b, 10.0)
    assert len(beam) == beam.size() == 3
    assert beam[0].get_phase_space("%t").tobytes() == b.get_phase_space("%t").tobytes()
    means = [alive_mean_t(beam[i]) for i in range(3)]
    assert np.diff(means) == pytest.approx([10.0, 10.0], abs=1e-9)
    assert [beam[i][2].t for i in range(3)] == [lost_t] * 3
    # shapes within a bunch are kept: every alive particle moved by the same amount
    d = beam[2].get_phase_space("%t", "good") - beam[0].get_phase_space("%t", "good")
    assert np.ptp(d) < 1e-9


def test_append_moves_to_target_and_keeps_argument():
    first = make_bunch(3)
    for p in first:
        p.t = 0.0
    second = make_bunch(4, lost=[3])
    for i, p in enumerate(second):
        p.t = 100.0 + (i - 1)  # alive mean 100
    second[3].t = 55.0
    beam = Beam(first)
    beam.append(second, 10.0)
    assert [p.t for p in beam[1]] == pytest.approx([9.0, 10.0, 11.0, 55.0])
    assert second[0].t == 99.0  # the caller's bunch is not changed
    beam.append(second)  # no spacing: unchanged copy
    assert beam[2][0].t == 99.0


def test_append_to_empty_beam_and_without_alive_particles():
    b = make_bunch(3)
    beam = Beam()
    beam.append(b, 5.0)
    assert beam[0].get_phase_space("%t").tobytes() == b.get_phase_space("%t").tobytes()
    dead = make_bunch(2, lost=[0, 1])
    beam.append(dead, 5.0)
    assert beam[1].get_phase_space("%t", "all").tobytes() == dead.get_phase_space("%t", "all").tobytes()


# Trains in space and in time coordinates: a bunch of the kind and its alive centroid
# along the coordinate the shifting append spaces.
TRAINS = {
    "Beam": (Beam, lambda: make_bunch(3), alive_mean_t),
    "BeamT": (BeamT, lambda: Bunch6dT(make_bunch(3)), lambda b: b.get_average_particle().Z),
}


@pytest.mark.parametrize("kind", TRAINS)
def test_append_copies_of_own_bunch(kind):
    Train, bunch, centroid = TRAINS[kind]
    beam = Train(bunch())
    beam.append(4, beam[0], 5.0)  # the argument lives in storage the appends reallocate
    assert len(beam) == 5
    means = [centroid(beam[i]) for i in range(5)]
    assert np.diff(means) == pytest.approx([5.0] * 4, abs=1e-9)
    assert [len(b) for b in beam] == [3] * 5


@pytest.mark.parametrize("kind", TRAINS)
@pytest.mark.parametrize("count", [2**62, 2**64 - 1])
def test_train_too_long_for_memory(kind, count):
    Train, bunch, _ = TRAINS[kind]
    with pytest.raises(MemoryError):
        Train(count, bunch(), 1.0)
    beam = Train(bunch())
    with pytest.raises(MemoryError):
        beam.append(count, bunch(), 1.0)
    assert len(beam) == 1


def test_append_count_and_assign():
    beam = Beam()
    beam.append(2, make_bunch(2), 3.0)
    beam.append(make_bunch(1))
    assert len(beam) == 3
    same = beam.__assign__(make_bunch(5))
    assert len(beam) == 1 and len(beam[0]) == 5
    same.append(make_bunch(1))  # refers to the beam itself
    assert len(beam) == 2


@pytest.mark.parametrize("index", [-1, 3, 100])
def test_getitem_out_of_range(index):
    beam = Beam(3, make_bunch(1), 1.0)
    with pytest.raises(IndexError, match="Index out of range"):
        beam[index]


def test_items_refer_into_the_beam():
    beam = Beam(2, make_bunch(2), 1.0)
    beam[0].S = 7.5
    assert beam[0].S == 7.5
    for bunch in beam:
        bunch.S = 2.0
    assert [beam[i].S for i in range(2)] == [2.0, 2.0]


def test_items_keep_beam_alive_and_check_index():
    beam = Beam(2, make_bunch(2), 1.0)
    second = beam[1]
    items = list(beam)
    del beam
    assert len(second) == 2 and len(items[0]) == 2  # the beam lives on
    owner = Beam(2, make_bunch(2), 1.0)
    stale = owner[1]
    owner.__assign__(make_bunch(1))
    with pytest.raises(IndexError):
        stale.S


# The type that the messages give for argument 1, the object of the method.
@pytest.mark.parametrize(
    "function,extra,self_type",
    [
        ("Bunch6d_save", ("f",), "Bunch6d const *"),
        ("Bunch6d_load", ("f",), "Bunch6d *"),
        ("Bunch6d_save_as_sdds_file", ("f",), "Bunch6d const *"),
        ("Bunch6d_save_as_dst_file", ("f", 1.0), "Bunch6d const *"),
        ("Beam_save", ("f",), "Beam const *"),
        ("Beam_load", ("f",), "Beam *"),
        ("Beam_size", (), "Beam const *"),
        ("Beam___len__", (), "Beam *"),
        ("Beam___iter__", (), "Beam *"),
        ("Beam___getitem__", (0,), "Beam *"),
        ("Beam_append", (None,), "Beam *"),
        ("Beam___assign__", (None,), "Beam *"),
        ("delete_Beam", (), "Beam *"),
    ],
)
def test_object_argument_type(function, extra, self_type):
    with pytest.raises(TypeError) as info:
        getattr(_Halvex, function)(_Halvex.new_Particle(), *extra)
    assert str(info.value).split("\n")[0] == "in method '%s', argument 1 of type '%s'" % (function, self_type)


BEAM_CTORS = ("Beam::Beam(Bunch6d const &)", "Beam::Beam(size_t,Bunch6d const &,double)", "Beam::Beam()")
BEAM_APPENDS = ("Beam::append(Bunch6d,double)", "Beam::append(size_t,Bunch6d const &,double)",
                "Beam::append(Bunch6d const &)")


@pytest.mark.parametrize(
    "function,extra,error,first_line,prototypes",
    [
        ("new_Beam", (None,), TypeError,
         "invalid null reference in method 'new_Beam', argument 1 of type 'Bunch6d const &'", BEAM_CTORS),
        ("new_Beam", (1, 2), TypeError, "Wrong number or type of arguments for overloaded function 'new_Beam'.",
         BEAM_CTORS),
        ("Beam_append", (None, 1.0), TypeError,
         "invalid null reference in method 'Beam_append', argument 2 of type 'Bunch6d'", BEAM_APPENDS),
        ("Beam_append", (None,), TypeError,
         "invalid null reference in method 'Beam_append', argument 2 of type 'Bunch6d const &'", BEAM_APPENDS),
        ("Beam___getitem__", (2**31,), OverflowError, "in method 'Beam___getitem__', argument 2 of type 'int'", ()),
        ("Beam_save", ("a\0b",), ValueError, None, ()),
        ("Bunch6d_save_as_sdds_file", ("f.sdds", "d", "x"), TypeError,
         "Bunch6d_save_as_sdds_file expected at most 3 arguments, got 4",
         ("Bunch6d::save_as_sdds_file(char const *,char const *) const",
          "Bunch6d::save_as_sdds_file(char const *) const")),
    ],
)
def test_argument_errors(function, extra, error, first_line, prototypes):
    beam = _Halvex.new_Beam()
    target = () if function == "new_Beam" else (_Halvex.new_Bunch6d() if function.startswith("Bunch6d") else beam,)
    with pytest.raises(error) as info:
        getattr(_Halvex, function)(*target, *extra)
    text = str(info.value)
    if first_line:
        assert text.split("\n")[0] == first_line
    if prototypes:
        assert text.endswith("Possible C/C++ prototypes are:\n" + "".join("    %s\n" % p for p in prototypes))
