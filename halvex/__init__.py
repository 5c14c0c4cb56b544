"""Halvex: tracking of charged-particle beams through accelerator beam lines.

Build a bunch (`Bunch6d`, from a phase-space matrix or from twiss
parameters in `Bunch6d_twiss`), a beam line (`Lattice` of `Drift`,
`Quadrupole`, `SBend`, ... or read from a Quorvel table file), track the
bunch with `Lattice.track`, and read the results with
`Bunch6d.get_phase_space`, `Bunch6d.get_info` and
`Lattice.get_transport_table`.  Bunches in time coordinates (`Bunch6dT`) are
tracked through overlapping fields placed in a `Volume`.

Units: positions mm, angles mrad, momenta MeV/c, time c*t in mm, lengths and
S in m; the README lists them all.  `help(halvex.X)` and
`help(halvex.X.method)` name each argument with its unit, above the C++
prototypes each function accepts.
"""

# Every class is built at import from the module's functions: `new_X` is the
# constructor, `X_name` a method, `X_name_get`/`X_name_set` an attribute; the
# class is handed back to the module with `X_swigregister`.  Nothing here is
# specific to a class.
import _Halvex
from _Halvex import *  # noqa: F401,F403  (module functions, constants, cvar)

_SPECIAL_SUFFIXES = ("_swigregister", "_swiginit")


def _bind(function, name):
    """The method `name` of a proxy class: the runtime's method descriptor,
    which calls `function` with the instance as its first argument."""
    return _Halvex._method(function, name)


def _constructor(module, class_name, classes=None):
    """With `classes` (the built classes by name) the class is extensible:
    its constructor receives None for the class itself and the instance
    for a subclass, whose methods the library then calls back."""
    new = getattr(module, "new_" + class_name, None)
    init = getattr(module, class_name + "_swiginit")
    if new is None:

        def __init__(self, *args, **keywords):
            raise AttributeError("No constructor defined for " + class_name)

    elif classes is not None:
        def __init__(self, *args, **keywords):
            if keywords:
                _Halvex._refuse_keywords(type(self).__name__, new, tuple(keywords))
            cls = classes[class_name]
            init(self, new(None if type(self) is cls else self, *args))

    else:

        def __init__(self, *args, **keywords):
            if keywords:
                _Halvex._refuse_keywords(class_name, new, tuple(keywords))
            init(self, new(*args))

    return __init__


def build_classes(module, namespace):
    """Builds the proxy classes of `module` into the dict `namespace`."""
    wrapped_pointer, table = _Halvex._class_table()
    known = {name: bases for name, bases, _ in table if hasattr(module, name + "_swigregister")}
    # what a class without a constructor says instead
    no_constructor = {name: doc for name, _, doc in table}
    # longest class names first, so that Bunch6d_info_x belongs to Bunch6d_info
    by_length = sorted(known, key=len, reverse=True)
    members = {name: {} for name in known}
    for function_name in dir(module):
        if function_name.startswith(("new_", "delete_")) or function_name.endswith(_SPECIAL_SUFFIXES):
            continue
        for class_name in by_length:
            if function_name.startswith(class_name + "_"):
                members[class_name][function_name[len(class_name) + 1:]] = getattr(module, function_name)
                break

    classes = {}
    extensible = set(module._director_classes()) if hasattr(module, "_director_classes") else set()

    def make(name):
        if name in classes:
            return classes[name]
        bases = tuple(make(b) if b in known else namespace[b] for b in known[name]) or (wrapped_pointer,)
        init = _constructor(module, name, classes if name in extensible else None)
        # help() of the class shows how it is constructed
        init.__doc__ = getattr(getattr(module, "new_" + name, None), "__doc__", None) or no_constructor.get(name)
        body = {"__slots__": (), "__module__": namespace.get("__name__", __name__),
                "__init__": init, "__doc__": init.__doc__}
        functions = members[name]
        for attr, function in functions.items():
            if attr.endswith("_get"):  # a data member, read-only without its setter
                setter = functions.get(attr[:-4] + "_set")
                # the setter's help names the value's unit
                body[attr[:-4]] = property(function, setter, None, (setter or function).__doc__)
            elif attr.endswith("_set") and attr[:-4] + "_get" in functions:
                continue
            elif callable(function):
                body[attr] = _bind(function, attr)
            else:  # a class constant such as Aperture_NONE
                body[attr] = function
        cls = type(name, bases, body)
        getattr(module, name + "_swigregister")(cls)
        classes[name] = cls
        namespace[name] = cls
        return cls

    for name in known:
        make(name)
    return classes


build_classes(_Halvex, globals())
