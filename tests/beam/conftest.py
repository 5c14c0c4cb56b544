import itertools

import pytest

import halvex as hx

_serial = itertools.count()


@pytest.fixture
def diagnostics(capfd):
    """Reads what the library writes on standard error during a test.

    Standard error drops a line equal to the one before it, so each read first
    writes a line of its own that no test expects, then discards it.
    """

    def read(action):
        hx.Bunch6d_info().get_bunch_info("%%reset%d" % next(_serial))
        capfd.readouterr()
        result = action()
        return result, capfd.readouterr().err

    return read
