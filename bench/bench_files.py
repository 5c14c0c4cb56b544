"""Save and load of a 1e6-particle bunch against NumPy writing and reading the
same bytes. A save replaces the file only once the new one is whole, so NumPy
does the same: it writes a new file beside it and renames it over the old.
Targets: loading into a new bunch at most 1.5x np.fromfile of the file on
all threads and 2.2x on one (the bound below); saving, and loading into a
bunch of that size, within 2x. A save written in place (over a file of two
links) within 1.3x a save that replaces its file."""

import os
import sys
import tempfile

import ratios  # first: it sets the environment halvex starts in
from ratios import N, Case

import numpy as np  # noqa: E402

from halvex import Bunch6d  # noqa: E402

_directory = tempfile.TemporaryDirectory()


def cases():
    rng = np.random.default_rng(0)
    M = np.column_stack([rng.normal(size=(N, 6)), np.full(N, 0.511), -np.ones(N), np.ones(N), np.arange(N)])
    bunch = Bunch6d(M)
    ours, theirs = os.path.join(_directory.name, "bunch.dat"), os.path.join(_directory.name, "numpy.dat")
    linked = os.path.join(_directory.name, "linked.dat")
    bunch.save(ours)
    bunch.save(linked)
    os.link(linked, linked + ".other")  # a file of two links is written in place
    raw = np.fromfile(ours, np.uint8)
    assert raw.size == 37 + 88 * N
    raw.tofile(theirs)
    target = Bunch6d()

    def loaded_new():
        b = Bunch6d()
        b.load(ours)
        return b

    def same_bunch(b, _raw):
        return np.array_equal(b.get_phase_space("%x %xp %y %yp %t %Pc %m %Q %N %id"), M)

    def replaced_by_numpy():
        raw.tofile(theirs + ".new")
        os.replace(theirs + ".new", theirs)

    def same_file(_a, _b):
        return np.array_equal(np.fromfile(ours, np.uint8), raw) and np.array_equal(np.fromfile(theirs, np.uint8), raw)

    def same_in_place(_a, _b):
        return np.array_equal(np.fromfile(linked + ".other", np.uint8), raw) and \
            np.array_equal(np.fromfile(ours, np.uint8), raw)

    return [
        Case("save", lambda: bunch.save(ours), replaced_by_numpy, 2.0, 2.0, same=same_file),
        Case("save in place against a replaced save", lambda: bunch.save(linked), lambda: bunch.save(ours), 1.3, 1.3,
             same=same_in_place),
        # One thread: a new bunch's particle takes 128 bytes where a record
        # takes 88, and the kernel zeroes each fresh page of it, so the bunch
        # moves about 1.9 times NumPy's bytes; landed main measured 2.03 to
        # 2.11. More threads overlap the reading with the stores.
        Case("load into a new bunch", loaded_new, lambda: np.fromfile(theirs, np.uint8), 2.2, 1.5, same=same_bunch),
        Case("load into a bunch of that size", lambda: (target.load(ours), target)[1],
             lambda: np.fromfile(theirs, np.uint8), 2.0, 2.0, same=same_bunch),
    ]


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
