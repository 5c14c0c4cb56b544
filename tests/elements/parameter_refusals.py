"""The check every table of refused parameters makes."""
import numpy as np
import pytest


def assert_refused_and_unchanged(make, refused, message, *views):
    """refused() (make None: a construction) or refused(element) raises
    ValueError with exactly `message`; each view of the element is then the
    same as of an untouched twin."""
    if make is None:
        with pytest.raises(ValueError) as e:
            refused()
        assert str(e.value) == message
        return
    element, twin = make(), make()
    with pytest.raises(ValueError) as e:
        refused(element)
    assert str(e.value) == message
    for view in views:
        np.testing.assert_array_equal(view(element), view(twin))


def assert_kept_and_finite(element, same, *views):
    """The first view (a tracked phase space) has every live row finite, and
    with `same` each view equals that of the element `same` builds."""
    out = views[0](element)
    alive = ~np.all(np.isnan(out), axis=1)
    assert alive.any() and np.all(np.isfinite(out[alive]))
    if same is not None:
        for view in views:
            np.testing.assert_array_equal(view(element), view(same()))
