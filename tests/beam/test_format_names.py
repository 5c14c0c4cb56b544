"""The longest name the text after '%' begins with decides: a letter or '_'
right after it makes the whole text an unknown name (its message, no column),
never a shorter name it begins with; blanks, commas, digits and the next '%'
end a name as before."""

import numpy as np
import pytest

import halvex as hx

MASS = 0.51099895  # MeV/c^2


def matrix(n=4):
    rng = np.random.default_rng(3)
    M = rng.normal(size=(n, 6))
    M[:, 5] += 100.0  # MeV/c
    return M


def space():
    return hx.Bunch6d(MASS, 1e9, -1.0, matrix())


def time():
    return hx.Bunch6dT(MASS, 1e9, -1.0, matrix())


def line_table():
    """A drift recorded at its ends: the statistics of a transport table."""
    line = hx.Lattice()
    line.append(hx.Drift(1.0))
    line.track(space())
    return line


READ = {
    "Bunch6d": lambda fmt: space().get_phase_space(fmt),
    "Bunch6dT": lambda fmt: time().get_phase_space(fmt),
    "Bunch6d_info": lambda fmt: space().get_info().get_bunch_info(fmt).T,
    "Bunch6dT_info": lambda fmt: time().get_info().get_bunch_info(fmt).T,
    "transport table": lambda fmt: line_table().get_transport_table(fmt),
}

UNKNOWN = [
    ("Bunch6d", "%mean_x", "mean_x"),     # a statistics name in a phase space: not the masses
    ("Bunch6d", "%Sigma", "Sigma"),       # not the bunch's S
    ("Bunch6d", "%xpp", "xpp"),           # not the slope
    ("Bunch6d", "%Vxx", "Vxx"),
    ("Bunch6d", "%deg", "deg"),           # the phase needs its '@' and frequency
    ("Bunch6d", "%inf", "inf"),           # an unknown name is no number either
    ("Bunch6dT", "%mean_X", "mean_X"),
    ("Bunch6dT", "%t_0", "t_0"),
    ("Bunch6dT", "%Pz_ref", "Pz_ref"),
    ("Bunch6d_info", "%Sx", "Sx"),        # not %S
    ("Bunch6d_info", "%mean_xx", "mean_xx"),
    ("Bunch6dT_info", "%mean_Zeta", "mean_Zeta"),
    ("transport table", "%sigma_xx", "sigma_xx"),
    ("transport table", "%S_m", "S_m"),
    ("transport table", "%rmax99p9", "rmax99p9"),  # the field's own name: not %rmax and text
    ("Bunch6dT", "%t0x", "t0x"),          # not %t and text
]


@pytest.mark.parametrize("reader, name, token", UNKNOWN, ids=[f"{r}-{n}" for r, n, _ in UNKNOWN])
def test_a_name_continued_by_a_letter_or_underscore_is_unknown(diagnostics, reader, name, token):
    # alone: no column at all; beside a known name: that name's column only
    alone, err = diagnostics(lambda: READ[reader](name))
    assert err == f"error: unknown identifier '%{token}'\n"
    assert np.size(alone) == 0
    known = {"Bunch6dT_info": "%t", "Bunch6d_info": "%S", "transport table": "%S"}.get(reader, "%m")
    expected = READ[reader](known)
    both, err = diagnostics(lambda: READ[reader](f"{known} {name}"))
    assert err == f"error: unknown identifier '%{token}'\n"
    np.testing.assert_array_equal(both, expected)


KEPT = [
    ("Bunch6d", "%x%y", "%x %y"),
    ("Bunch6d", "%x,%y", "%x %y"),
    ("Bunch6d", "%x 3", "%x"),              # text after the last name is not read
    ("Bunch6d", "%x2%y", "%x 2 %y"),        # a digit ends a name: the constant 2
    ("Bunch6d", "%deg@2998.5%x", "%deg@2998.5 %x"),
    ("Bunch6d", "%xp%Pc", "%xp %Pc"),
    ("Bunch6dT", "%t0,%Z", "%t0 %Z"),
    ("Bunch6dT", "%X%Y 5 %Pz", "%X %Y 5 %Pz"),
    ("Bunch6d_info", "%rmax99.9,%rmax", "%rmax99.9 %rmax"),
    ("Bunch6d_info", "%S%mean_x", "%S %mean_x"),
    ("transport table", "%S,%sigma_x", "%S %sigma_x"),
]


@pytest.mark.parametrize("reader, fmt, same", KEPT, ids=[f"{r}-{f}" for r, f, _ in KEPT])
def test_names_ended_by_a_digit_a_blank_a_comma_or_a_percent_keep_their_meaning(diagnostics, reader, fmt, same):
    got, err = diagnostics(lambda: READ[reader](fmt))
    assert err == ""
    assert np.size(got) > 0
    np.testing.assert_array_equal(got, READ[reader](same))


RECORDS = {"Bunch6d_info": hx.Bunch6d_info, "Bunch6dT_info": hx.Bunch6dT_info}
RADII = {"rmax": 1.0, "rmax90": 2.0, "rmax99": 3.0, "rmax99p9": 4.0}

LONGEST = [
    ("%rmax99.9", [4.0], None),
    ("%rmax99", [3.0], None),
    ("%rmax90", [2.0], None),
    ("%rmax", [1.0], None),
    ("%rmax99.9%rmax99,%rmax90 %rmax", [4.0, 3.0, 2.0, 1.0], None),
    ("%rmax9%rmax", [1.0, 9.0, 1.0], None),  # a digit ends a name: the constant 9
    ("%rmax99p9", [], "rmax99p9"),           # the field's own name is no identifier
    ("%rmax99x", [], "rmax99x"),
    ("%rmax99_", [], "rmax99_"),
    ("%rmax90p %rmax", [1.0], "rmax90p"),
    ("%rmax99.9x", [], "rmax99.9x"),
]


@pytest.mark.parametrize("record", sorted(RECORDS))
@pytest.mark.parametrize("fmt, values, token", LONGEST, ids=[f for f, _, _ in LONGEST])
def test_the_longest_name_decides_and_a_letter_after_it_makes_it_unknown(diagnostics, record, fmt, values, token):
    info = RECORDS[record]()
    for field, value in RADII.items():
        setattr(info, field, value)
    got, err = diagnostics(lambda: info.get_bunch_info(fmt))
    assert err == ("" if token is None else f"error: unknown identifier '%{token}'\n")
    np.testing.assert_array_equal(got.ravel(), values)
