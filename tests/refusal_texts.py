"""Parts of the library's refusals of tables too large, as it writes them."""
import os


def g(x):
    """A number as the library's messages write it."""
    return "%g" % x


def physical_memory():
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def beyond_memory(bytes):
    return " would need %s bytes, more than half the %s bytes of physical memory" % (g(bytes), g(physical_memory()))


# What the refusal of a coefficient list says after its declared type.
ARRAY_NOTE = ": takes a 1-D NumPy array (real or complex), such as np.array([0.0, 1.2]), not a list or tuple"
