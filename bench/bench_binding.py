"""Cost of the binding layer, as ratios against references measured in the
same run:

- a trivial flat call (`ProbeWidget_size(w)`: unpack the object, call, return
  an int) against a plain Python method call; target at most 3;
- the NumPy round trip of a 1e6 x 6 matrix into the library and back (`probe_matrix_by_value`:
  an argument converted in, the same matrix converted out) against
  `numpy.ascontiguousarray(a).copy()` done twice; target at most 2.
"""

import os
import timeit

os.environ.setdefault("HALVEX_NO_UPDATE_CHECK", "1")
os.environ.setdefault("HALVEX_NOSPLASH", "1")
os.environ["HALVEX_TEST_PROBES"] = "1"

import numpy as np  # noqa: E402

import _Halvex  # noqa: E402,F401
import _halvex_probes as P  # noqa: E402


class Plain:
    def __init__(self):
        self.n = 0

    def size(self):
        return self.n


def best(statement, number, repeat=7):
    return min(timeit.repeat(statement, number=number, repeat=repeat)) / number


def main():
    w = P.new_ProbeWidget()
    flat = P.ProbeWidget_size
    plain = Plain()
    n = 200_000
    t_flat = best(lambda: flat(w), n)
    t_plain = best(lambda: plain.size(), n)
    t_empty = best(lambda: None, n)  # the lambda itself, taken off both
    call_ratio = (t_flat - t_empty) / (t_plain - t_empty)
    print(f"flat call {1e9 * (t_flat - t_empty):.0f} ns, Python method call {1e9 * (t_plain - t_empty):.0f} ns, "
          f"ratio {call_ratio:.2f} (target <= 3)")

    a = np.random.default_rng(1).standard_normal((1_000_000, 6))
    t_round = best(lambda: P.probe_matrix_by_value(a), 3, repeat=5)
    t_numpy = best(lambda: (np.ascontiguousarray(a).copy(), np.ascontiguousarray(a).copy()), 3, repeat=5)
    copy_ratio = t_round / t_numpy
    print(f"1e6 x 6 round trip {1e3 * t_round:.1f} ms, two NumPy copies {1e3 * t_numpy:.1f} ms, "
          f"ratio {copy_ratio:.2f} (target <= 2)")


if __name__ == "__main__":
    main()
