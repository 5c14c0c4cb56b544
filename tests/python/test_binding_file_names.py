"""Every file or folder name takes what Python's open() takes: a str, bytes or
any os.PathLike."""

import os
import pathlib
import re

import numpy as np
import pytest

import halvex as hx

M = np.array([[1.0, 0.1, -0.5, 0.2, 0.0, 100.0], [2.0, -0.3, 0.5, 0.0, 0.1, 101.0]])
LATTICE_TABLE = "* NAME KEYWORD L\nD1 DRIFT 1.5\nD2 DRIFT 0.5\n"
TWISS_TABLE = ("@ PC %le 0.1\n* NAME L BETX ALFX MUX BETY ALFY MUY DX\n$ %s %le %le %le %le %le %le %le %le\n"
               '"E0" 1.0 4.0 0.0 0.0 3.0 0.0 0.0 0.0\n"E1" 2.5 4.0 0.0 0.5 3.0 0.0 0.5 0.0\n')


def bunch():
    return hx.Bunch6d(938.272, 1.0, 1.0, M)


class Custom:
    """An os.PathLike of our own."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


KINDS = {
    "str": str,
    "Path": pathlib.Path,
    "bytes": os.fsencode,
    "PathLike": lambda p: Custom(str(p)),
    "PathLike of bytes": lambda p: Custom(os.fsencode(p)),
}


def written(folder, call):
    """What call wrote into the empty folder: its result and each file's bytes."""
    result = call(folder / "f")
    return result, {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


def read(folder, call):
    """What call gives of files made with str names: a bunch file f and the
    tables f.tfs and f.twiss."""
    assert bunch().save(str(folder / "f")) and hx.Beam(bunch()).save(str(folder / "beam"))
    (folder / "f.tfs").write_text(LATTICE_TABLE)
    (folder / "f.twiss").write_text(TWISS_TABLE)
    return call(folder)


def phase_space(b):
    return b.get_phase_space("%x %Pc").tolist()


def loaded(target, name):
    """load's result and what the target then holds."""
    return target.load(name), phase_space(target) if isinstance(target, hx.Bunch6d) else target.size()


def volume_watch_points(name):
    v = hx.Volume()
    v.wp_basename = name
    return v.wp_basename


# (how the name is used, call of a folder path with a name made by `name`,
# the declared type of the name's argument)
FILE_NAMES = {
    "Bunch6d.save": (written, lambda p, name: bunch().save(name(p)), "char const *"),
    "Beam.save": (written, lambda p, name: hx.Beam(bunch()).save(name(p)), "char const *"),
    "Bunch6d.save_as_sdds_file": (written, lambda p, name: bunch().save_as_sdds_file(name(p)), "char const *"),
    "Bunch6d.save_as_sdds_file+description": (
        written, lambda p, name: bunch().save_as_sdds_file(name(p), "text"), "char const *"),
    "Bunch6d.save_as_dst_file": (written, lambda p, name: bunch().save_as_dst_file(name(p), 100.0), "char const *"),
    "Bunch6dT.save": (written, lambda p, name: hx.Bunch6dT(bunch()).save(name(p)), "char const *"),
    "BeamT.save": (written, lambda p, name: hx.BeamT(hx.Beam(bunch())).save(name(p)), "char const *"),
    "Bunch6dT.save_as_sdds_file": (
        written, lambda p, name: hx.Bunch6dT(bunch()).save_as_sdds_file(name(p)), "char const *"),
    "Bunch6dT.save_as_sdds_file+description": (
        written, lambda p, name: hx.Bunch6dT(bunch()).save_as_sdds_file(name(p), "text"), "char const *"),
    "Bunch6dT.save_as_dst_file": (
        written, lambda p, name: hx.Bunch6dT(bunch()).save_as_dst_file(name(p), 100.0), "char const *"),
    "Bunch6d.load": (read, lambda p, name: loaded(hx.Bunch6d(), name(p / "f")), "char const *"),
    "Beam.load": (read, lambda p, name: loaded(hx.Beam(), name(p / "beam")), "char const *"),
    "Bunch6dT.load": (read, lambda p, name: loaded(hx.Bunch6dT(), name(p / "f")), "char const *"),
    "BeamT.load": (read, lambda p, name: loaded(hx.BeamT(), name(p / "beam")), "char const *"),
    "Bunch6d(filename)": (read, lambda p, name: phase_space(hx.Bunch6d(name(p / "f"))), "std::string const &"),
    "Bunch6dT(filename)": (read, lambda p, name: hx.Bunch6dT(name(p / "f")).size(), "std::string const &"),
    "Lattice(filename)": (read, lambda p, name: hx.Lattice(name(p / "f.tfs")).get_length(), "std::string const &"),
    "TransferLine(filename)": (
        read, lambda p, name: hx.TransferLine(name(p / "f.twiss")).get_length(), "std::string const &"),
    "TransferLine(filename, P)": (
        read, lambda p, name: hx.TransferLine(name(p / "f.twiss"), 100.0).get_length(), "std::string const &"),
    "Volume.wp_basename": (written, lambda p, name: volume_watch_points(name(p)), "std::string const &"),
}


@pytest.mark.parametrize("kind", [k for k in KINDS if k != "str"])
@pytest.mark.parametrize("use", FILE_NAMES)
def test_a_path_names_the_file_its_str_names(tmp_path, use, kind):
    how, call, _ = FILE_NAMES[use]
    first, second = tmp_path / "by_str", tmp_path / "by_path"
    first.mkdir()
    second.mkdir()
    by_str = how(first, lambda p: call(p, str))
    by_path = how(second, lambda p: call(p, KINDS[kind]))
    assert "False" not in repr(by_str)
    assert repr(by_path).replace(str(second), str(first)) == repr(by_str)


@pytest.mark.parametrize("use", FILE_NAMES)
def test_a_wrong_type_or_an_embedded_nul_is_refused(tmp_path, use):
    _, call, declared = FILE_NAMES[use]
    refusal = r"in method '\w+', argument \d of type '%s'" % re.escape(declared)
    with pytest.raises(TypeError, match="^" + refusal):
        call(tmp_path, lambda p: object())
    for kind, name in KINDS.items():
        with pytest.raises(ValueError, match="^embedded null character " + refusal + "$"):
            call(tmp_path, lambda p: name(p / "a\0b"))
    assert list(tmp_path.iterdir()) == []


def test_a_path_that_fspath_refuses_keeps_its_error():
    class Broken:
        def __fspath__(self):
            raise OSError("no such name")

    with pytest.raises(OSError, match="^no such name$"):
        bunch().save(Broken())
