"""The child-process harness itself: what a child does on its way out, after
its last item, is not lost (a sanitizer reports leaks and bad frees as the
interpreter ends, and a halted run ends with a failing status)."""
import atexit
import os
import sys

import pytest

import hooks_in_child as child


def leave_badly(how):
    """An item that does its work, then spoils the child's exit (None: not)."""
    if how is None:
        pass
    elif how == "report":  # a report of a sanitizer that goes on
        atexit.register(lambda: sys.stderr.write("x.cpp:1:2: runtime error: load of misaligned address\n"))
    else:  # a sanitizer that halts: a status of its own, no Python error
        atexit.register(lambda: os._exit(how))
    return how


@pytest.mark.parametrize("how", ["report", 1, 23])
def test_a_child_that_ends_badly_after_its_last_item_fails_that_item(how):
    ok, spoiled = child.run_in_children("test_hooks_in_child:leave_badly", [None, how], timeout=60)
    assert ok["status"] == "ok"  # one child ran both: the exit is the last item's
    assert spoiled["status"] == "crash on exit" and spoiled["result"] == how, spoiled
