"""Cost of the binding layer against plain Python and NumPy:

- a method called through the halvex package (`bunch.size()`) against a plain
  Python method call; target at most 2;
- a trivial flat call (`ProbeWidget_size(w)`) against the same plain call;
  target at most 3;
- the NumPy round trip of a 1e6 x 6 matrix into the library and back
  (`probe_matrix_by_value`) against two copies of it; target at most 2.

The call loops are timed with the empty loop taken off both sides.
"""

import os
import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import Case, equal

os.environ["HALVEX_TEST_PROBES"] = "1"

import numpy as np  # noqa: E402

import halvex  # noqa: E402
import _halvex_probes as P  # noqa: E402

CALLS = ratios.scaled(200_000, 1_000)


class Plain:
    def __init__(self, n):
        self.n = n

    def size(self):
        return self.n


def cases():
    bunch, widget = halvex.Bunch6d(3), P.new_ProbeWidget()
    plain, flat = Plain(3), P.ProbeWidget_size
    loop = range(CALLS)

    def proxy_calls():
        for _ in loop:
            r = bunch.size()
        return r

    def plain_calls():
        for _ in loop:
            r = plain.size()
        return r

    def flat_calls():
        for _ in loop:
            r = flat(widget)
        return r + 3

    def empty_loop():
        for _ in loop:
            pass

    a = np.random.default_rng(1).standard_normal((ratios.N, 6))
    return [
        Case("method through the package", proxy_calls, plain_calls, 2.0, 2.0, same=equal, baseline=empty_loop),
        Case("flat call", flat_calls, plain_calls, 3.0, 3.0, same=equal, baseline=empty_loop),
        Case("1e6 x 6 matrix round trip", lambda: P.probe_matrix_by_value(a),
             lambda: (a.copy(), a.copy())[1], 2.0, 2.0, same=equal),
    ]


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
