"""help() of the proxy classes and their methods lists the argument lists a
user may pass: the prototypes of the overload text, or the argument types of
a function with one form."""

import pydoc
import re
import types

import numpy as np
import pytest

import halvex as hx
from prototypes import parameter_types


def shown(obj):
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


def prototypes_of_failure(call):
    """The prototype lines of the overload-failure text a bad call raises."""
    with pytest.raises(TypeError) as failure:
        call()
    text = str(failure.value)
    assert "Possible C/C++ prototypes are:" in text
    return [line.strip() for line in text.split("are:\n", 1)[1].splitlines() if line.strip()]


@pytest.mark.parametrize(
    "cls, bad_call",
    [
        (hx.Bunch6d, lambda: hx.Bunch6d("a", "b", "c")),
        (hx.Bunch6dT, lambda: hx.Bunch6dT("a", "b", "c")),  # dispatched by hand in the module
        (hx.Quadrupole, lambda: hx.Quadrupole("a", "b", "c", "d", "e")),
    ],
    ids=["Bunch6d", "Bunch6dT", "Quadrupole"],
)
def test_class_help_shows_its_constructors(cls, bad_call):
    text = shown(cls)
    for prototype in prototypes_of_failure(bad_call):
        assert prototype in text


def test_method_help_shows_the_overload_prototypes():
    b = hx.Bunch6d(1)
    expected = prototypes_of_failure(lambda: b.get_phase_space(1, 2, 3))
    assert expected[-1] == "Bunch6d::get_phase_space() const"
    lines = [line.strip() for line in hx.Bunch6d.get_phase_space.__doc__.splitlines()]
    assert [line for line in lines if "::" in line] == expected  # in the order calls try them
    text = shown(hx.Bunch6d.get_phase_space)
    assert all(p in text for p in expected)
    assert b.get_phase_space.__doc__ == hx.Bunch6d.get_phase_space.__doc__  # bound or not


def test_single_form_method_help_names_the_types_of_its_messages():
    """A function with one form has no prototype of its own: its argument
    types, as the conversion messages spell them, stand in."""
    q = hx.Quadrupole(0.5, 100.0, 1.0)
    with pytest.raises(TypeError, match="argument 2 of type 'double'"):
        q.set_gradient("strong")
    assert "Quadrupole_set_gradient(Quadrupole *, double)" in shown(hx.Quadrupole.set_gradient)
    assert "Quadrupole_set_gradient(Quadrupole *, double)" in shown(hx.Quadrupole)


def test_package_help_says_where_to_start():
    doc = hx.__doc__
    for name in ("Bunch6d", "Lattice", "track", "get_transport_table", "mm", "mrad", "MeV/c"):
        assert name in doc
    assert "swigregister" not in doc


def test_every_table_of_argument_names_fits_its_functions():
    """A name given for a prototype that no function has, or a count of names
    unlike the form's, would show a wrong signature."""
    assert hx._Halvex._argument_name_problems() == []


def named_forms(doc):
    """{prototype or single form: the line naming its arguments} of a help text."""
    lines = doc.splitlines()
    return {lines[k + 1].strip(): lines[k] for k in range(len(lines) - 1)
            if lines[k + 1].startswith("    ") and not lines[k].startswith(" ")}


@pytest.mark.parametrize("name", ["Quadrupole", "SBend", "Corrector", "Multipole", "Solenoid",
                                  "Pillbox_Cavity", "Bunch6d", "Bunch6dT", "Lattice", "Volume"])
def test_constructor_help_names_each_argument(name):
    doc = getattr(hx._Halvex, "new_" + name).__doc__
    prototypes = [line.strip() for line in doc.splitlines() if "::" in line]
    named = named_forms(doc)
    for prototype in prototypes:
        if not prototype.endswith("()"):
            assert prototype in named, f"{prototype} has no argument names"
            assert named[prototype].startswith(name + "(")


@pytest.mark.parametrize("function, line", [
    ("new_Quadrupole", "Quadrupole(L [m], P/Q [MeV/c], K1 [1/m^2])"),
    ("Corrector_set_kick", "Corrector_set_kick(P/Q [MeV/c], hk [mrad], vk [mrad])"),
    ("Bunch6d_kick", "Bunch6d_kick(F [n x 3: Fx, Fy, Fz MeV/m], ds [m; finite])"),
    ("Bunch6d_apply_force", "Bunch6d_apply_force(F [n x 3: Fx, Fy, Fz MeV/m], ds [mm; finite])"),  # a step in mm, unlike kick
    ("Bunch6d_set_coasting", "Bunch6d_set_coasting(length [mm; finite, not below 0; 0: a bunched beam])"),  # mm, while S is in m
    ("new_SBend", "SBend(L [m], angle [rad], P/Q [MeV/c])"),
    ("Solenoid_set_KS", "Solenoid_set_KS(KS [1/m], P/Q [MeV/c])"),  # P/Q last, unlike the quadrupole's
    # placements take metres and radians, misalignment sigmas millimetres and milliradians
    ("Volume_add", "Volume_add(element, x [m], y [m], z [m], roll [rad], pitch [rad], yaw [rad], reference)"),
    ("Lattice_scatter_elements",
     "Lattice_scatter_elements(sx [mm], sy [mm], sz [mm], sroll [mrad], spitch [mrad], syaw [mrad])"),
    # and what a value must be, where others are refused
    ("TrackingOptions_dt_mm_set", "TrackingOptions_dt_mm_set(dt_mm [mm/c, a number other than 0; < 0: backward])"),
    ("TrackingOptions_odeint_epsrel_set",
     "TrackingOptions_odeint_epsrel_set(odeint_epsrel [1, per step, a number not below 0, default 0])"),
    ("Volume_set_length", "Volume_set_length(L [m, finite and not below 0; NaN: from s0 and s1])"),
])
def test_help_gives_units(function, line):
    assert line in getattr(hx._Halvex, function).__doc__.splitlines()


def unnamed_forms(doc):
    """The forms of a help text that no line names: a prototype on a line of
    its own, with no "f(names)" line above it.  The forms end at the first
    blank line; notes follow it."""
    lines = doc.split("\n\n", 1)[0].splitlines()
    return [line for k, line in enumerate(lines)
            if not line.startswith(" ") and not (k + 1 < len(lines) and lines[k + 1].startswith("    "))]


FLAT_METHOD = type(hx.Bunch6d.size)  # a module function bound to a proxy class


def every_member():
    """(class, attribute, help text) of every method and attribute of every
    proxy class, each function once, in the class that brings it; item
    access, length, iteration and assignment included."""
    for name, cls in sorted(vars(hx).items()):
        if isinstance(cls, type) and cls.__module__ == "halvex":
            for attr, value in sorted(vars(cls).items()):
                if isinstance(value, (FLAT_METHOD, property)) or (not attr.startswith("__") and callable(value)):
                    yield name, attr, value.__doc__


def every_constructor():
    """(class, help text) of every proxy class that has a constructor."""
    for name, cls in sorted(vars(hx).items()):
        if isinstance(cls, type) and cls.__module__ == "halvex" and hasattr(hx._Halvex, "new_" + name):
            yield name, cls.__doc__


def forms(doc):
    """The lines of a help text that show a form: "f(names) -> result" above
    its prototype, or a prototype alone."""
    return [line for line in doc.split("\n\n", 1)[0].splitlines() if not line.startswith(" ")]


def note(doc):
    """What a help text says below its forms."""
    return doc.split("\n\n", 1)[1].strip() if "\n\n" in doc else ""


def argument_items(form):
    """The arguments of "f(a [unit], b, c [meaning]) -> r", each with its
    brackets: "a [unit]", "b", "c [meaning]"."""
    head = form.split(" -> ", 1)[0]
    items, depth, item = [], 0, ""
    for c in head[head.find("(") + 1:head.rfind(")")]:
        depth += (c in "([") - (c in ")]")
        if c == "," and depth == 0:
            items.append(item)
            item = ""
        else:
            item += c
    return [i.strip() for i in items + [item] if i.strip()]


def bare_names(form):
    """The argument names of "f(a [unit], b, c [meaning]) -> r" that say
    nothing about themselves: b."""
    return [i for i in argument_items(form) if "[" not in i and "(" not in i]


CLASSES = {name for name, cls in vars(hx).items() if isinstance(cls, type) and cls.__module__ == "halvex"}
# A name that is its own meaning; the help of saves and loads says what the
# file holds.
SELF_EXPLAINING = {"filename"}


def object_arguments(doc):
    """{form: its argument names whose type is a class of the package}: an
    object, whose class the prototype below the form names."""
    lines = doc.split("\n\n", 1)[0].splitlines()
    found = {}
    for k, form in enumerate(lines[:-1]):
        if form.startswith(" ") or not lines[k + 1].startswith("    "):
            continue
        names = [i.split(" [", 1)[0] for i in argument_items(form)]
        types = parameter_types(lines[k + 1])
        types = types[len(types) - len(names):] if len(types) >= len(names) else []  # a method's object first
        found[form] = {n for n, t in zip(names, types) if CLASSES & set(re.findall(r"\w+", t))}
    return found


def unexplained(doc, skip_default_constructor=False):
    """The forms of a help text that say no more than a prototype does (no
    unit or meaning in brackets, no result, no note), and the names of each
    form that neither brackets nor the note explain, unless the name is an
    object of a class of the package."""
    found = []
    shown = forms(doc)
    objects = object_arguments(doc)
    for form in shown:
        if skip_default_constructor and form.endswith("()") and "::" in form and len(shown) > 1:
            continue  # a class's constructor without arguments among its others
        if "[" not in form and " -> " not in form and not note(doc):
            found.append(form)
        found += [f"{form}: {name}" for name in bare_names(form)
                  if name not in objects.get(form, set()) | SELF_EXPLAINING
                  and not re.search(r"\b%s\b" % re.escape(name), note(doc))]
    return found


def every_module_function():
    """(name, help text) of every function of the module that no class
    takes as a method, but for the machinery behind the classes."""
    for name, f in sorted(vars(hx._Halvex).items()):
        if (isinstance(f, types.BuiltinFunctionType) and not name.startswith(("_", "new_", "delete_", "disown_"))
                and not name.endswith(("_swiginit", "_swigregister"))
                and not any(name.startswith(c + "_") for c in CLASSES)):
            yield name, f.__doc__


def test_every_method_and_attribute_names_its_arguments():
    bare = [f"{name}.{attr}: {doc!r}" for name, attr, doc in every_member() if doc is None or unnamed_forms(doc)]
    assert bare == []


def test_every_getter_says_what_it_returns():
    """A getter takes nothing worth naming: its help says what comes back, in
    which unit."""
    silent = [f"{name}.{attr}" for name, attr, doc in every_member()
              if attr.startswith("get_") and doc and not all(" -> " in line for line in
                                                            doc.split("\n\n", 1)[0].splitlines()
                                                            if not line.startswith(" "))]
    assert silent == []


def test_every_function_says_more_than_its_prototype():
    """help() of each form gives its arguments' units or meanings, or what it
    returns, or a note below the forms says what the function does; a name
    left bare is explained in the note (or is an object of its class)."""
    silent = [f"{name}.{attr}: {form}" for name, attr, doc in every_member() if doc
              for form in unexplained(doc)]
    silent += [f"{name}: {form}" for name, doc in every_module_function()
               for form in (unexplained(doc) if doc else ["no help"])]
    assert silent == []


# Arguments that take one of a few strings or a kind of object, wherever they
# appear: words that their brackets or the note below the forms must hold.
CHOICES = {
    "reference": ["entrance", "center", "exit"],
    "shape": ["circular", "rectangular", "none"],
    "selector": ["ParticleSelector", "alive"],
    "format": ["%"],
    "direction": ["+1", "-1"],
}


def untold(doc, argument, words):
    """The forms of a help text whose `argument` neither its brackets nor the
    note explain with all of `words`."""
    return [form for form in forms(doc) for item in argument_items(form)
            if item.split(" [", 1)[0] == argument and not all(w in item + note(doc) for w in words)]


@pytest.mark.parametrize("argument, words", CHOICES.items(), ids=list(CHOICES))
def test_every_argument_that_takes_a_choice_says_what_it_takes(argument, words):
    silent = [f"{name}: {form}" for name, f in sorted(vars(hx._Halvex).items())
              if isinstance(f, types.BuiltinFunctionType) and f.__doc__ for form in untold(f.__doc__, argument, words)]
    assert silent == []


def placements():
    """{name: help} of the module's functions that place or turn elements:
    a form with angles and a reference."""
    return {name: f.__doc__ for name, f in sorted(vars(hx._Halvex).items())
            if isinstance(f, types.BuiltinFunctionType) and f.__doc__
            and any({"reference", "yaw"} <= {i.split(" [", 1)[0].lstrip("s") for i in argument_items(form)}
                    for form in forms(f.__doc__))}


def test_every_placement_says_what_its_reference_point_does():
    """The reference names the point of the element's axis about which the
    angles turn it, the one point that keeps its place: with "center" both
    ends move."""
    found = placements()
    assert {"Element_set_offsets", "Element_scatter_element", "Lattice_scatter_elements", "Volume_scatter_elements",
            "Lattice_append", "Element_insert", "Volume_add_ref"} <= set(found)
    silent = [name for name, doc in found.items()
              if not all(w in " ".join(note(doc).split()) for w in
                         ["argument reference", '"entrance" (the default), "center" or "exit" of its axis',
                          "the one point of the element that the angles leave in place"])]
    assert silent == []


def test_the_walk_sees_a_choice_left_bare_and_reads_the_note():
    form = "Aperture_set_aperture(rx [m], ry [m], shape)\n    Aperture::set_aperture(double,double,char const *)\n"
    assert untold(form, "shape", CHOICES["shape"])
    assert not untold(form + "\nshape: \"circular\", \"rectangular\" or \"none\".\n", "shape", CHOICES["shape"])


@pytest.mark.parametrize("doc", [
    "Lattice_reset_correctors()\n    Lattice_reset_correctors(Lattice *)\n",
    "Lattice_align_elements(type)\n    Lattice::align_elements(std::string const &)\n"
    "Lattice_align_elements()\n    Lattice::align_elements()\n",
    "Bunch6d_save(filename)\n    Bunch6d_save(Bunch6d const *, char const *)\n",
    "Bpm_set_scaling_factor(sx, sy [< 0: sx])\n    Bpm::set_scaling_factor(double,double)\n\nScales the readings.\n",
    "Solenoid(L [m], B0 [T], R_in [m], R_out [m], nlayers)\n    Solenoid::Solenoid(double,double,double,double,int)\n",
    "BeamLoading_solve_pde_steady(a, b, c [1 when left out])\n"
    "    BeamLoading::solve_pde_steady(double,double,double)\n\nSolves under the current c.\n",
    "Beam(n, bunch, dt [mm/c])\n    Beam::Beam(size_t,Bunch6d const &,double)\n",
], ids=["nothing", "a bare name", "a bare file name", "a name the note skips", "a bare count among units",
        "names the note skips", "a bare count beside an object"])
def test_the_walk_sees_help_that_names_nothing(doc):
    assert unexplained(doc)


@pytest.mark.parametrize("doc", [
    "Beam_append(bunch, dt [mm/c: its centroid after the last bunch's])\n    Beam::append(Bunch6d,double)\n",
    "Lattice_track(bunch) -> bunch [tracked]\n    Lattice::track(Bunch6d const &)\n",
    "Element_insert(element)\n    Element::insert(std::shared_ptr< Element const >)\n\nPlaces a copy of it.\n",
    "Bunch6d_load(filename) -> loaded [bool]\n    Bunch6d_load(Bunch6d *, char const *)\n",
    "rng_set(name)\n    rng_set(char const *)\n\nThe generator of that name.\n",
], ids=["an object", "an object and a result", "a shared object", "a file name", "a name the note explains"])
def test_the_walk_takes_an_object_or_a_name_that_the_note_explains(doc):
    assert unexplained(doc) == []


def test_every_class_without_a_constructor_says_why_and_what_to_use():
    """help() of a class that a script cannot build says so; an abstract
    base names classes that can be built in its place."""
    def built(name):
        return hasattr(hx._Halvex, "new_" + name)

    silent = []
    for name in sorted(CLASSES - {n for n in CLASSES if built(n)}):
        cls, doc = getattr(hx, name), getattr(hx, name).__doc__ or ""
        usable = [n for n in CLASSES if built(n) and getattr(hx, n) is not cls and issubclass(getattr(hx, n), cls)]
        if not doc.startswith("No constructor") or (usable and not any(re.search(r"\b%s\b" % u, doc) for u in usable)):
            silent.append(name)
        assert doc.splitlines()[0] in shown(cls)
    assert silent == []


def test_every_constructor_says_more_than_its_prototype():
    """The constructor's help is the class's: without arguments only as one
    form among others may it stand alone."""
    silent = [f"{name}: {form}" for name, doc in every_constructor()
              for form in (unexplained(doc, skip_default_constructor=True) if doc else ["no help"])]
    assert silent == []


def test_every_constructor_names_its_arguments():
    """Class help shows the constructors; only the form without arguments
    needs no names."""
    bare = []
    for name, cls in sorted(vars(hx).items()):
        if isinstance(cls, type) and cls.__module__ == "halvex" and hasattr(hx._Halvex, "new_" + name):
            bare += [f"{name}: {form}" for form in unnamed_forms(cls.__doc__) if not form.endswith("()")]
    assert bare == []


@pytest.mark.parametrize("obj, words", [
    (hx.Bunch6d.get_phase_space, ["%x", "%xp", "%Pc", "%d", "%S", "mm", "reference particle", '"good"', '"all"']),
    (hx.Bunch6dT.get_phase_space, ["%X", "%Px", '"good"', '"all"']),
    (hx.Corrector, ["vk", "-y"]),
    (hx.Element.set_tt_nsteps, ["nsteps"]),
    (hx.Volume.track, ["bunch"]),
    (hx.Volume.odeint_epsabs, ["mm", "MeV/c"]),
    (hx.GenericField.set_odeint_epsabs, ["mm", "MeV/c"]),
    (hx.Lattice.__getitem__, ["negative", "RuntimeError", "*"]),
    (hx.Beam.__getitem__, ["negative", "IndexError"]),
    (hx.Bunch6d.save, ["binary", "37 + 88 n", "False"]),
    (hx.BeamT.load, ["False", "unchanged"]),
    (hx.Bunch6d.save_as_sdds_file, ["SDDS1", "alive"]),
    (hx.Lattice, ["Quorvel", "rad", "MV"]),
    (hx.Lattice.align_elements, ["quadrupole", "rf_element"]),
    (hx.Element.insert, ["copy", '"entrance"']),
    (hx.Bpm.set_scaling_factor, ["x reading", "< 0"]),
    (hx.rng_set, ["taus2", "mt19937", "gfsr4", "ranlxs0", "ranlxs1", "ranlxs2", "mrg", "ranlux", "ranlux389",
                  "ranlxd1", "ranlxd2"]),
    (hx.SW_Structure, ["|ncells|", "fraction", "< 0", "half a cell"]),
    (hx.TW_Field, ["ncells [cells", "ramp_cells [cells", "entrance"]),
    (hx.BeamLoading, ["ncells [cells", "entrance", "x y", "2^k - 1", "left out: 16"]),
    (hx.BeamLoading.solve_pde_steady, ["a [bunch charge: C]", "b [bunch frequency: Hz]", "a b c amperes"]),
    (hx.Wakefield_1d, ["i hz behind", "left out: 63"]),
    (hx.Bunch6d_info.emitt_6d, ["(mm mrad)^(2/3) (mm/c ‰)^(1/3)"]),
    (hx.Lattice.get_transport_table, ["%emitt_6d [(mm mrad)^(2/3) (mm/c ‰)^(1/3)]"]),
    (hx.Element, ["No constructor", "abstract base", "UserElement"]),
    # what each number is, in which unit, where a newcomer would guess
    (hx.Quadrupole, ["strength [MeV/c/m: integrated, K1 L P/Q"]),
    (hx.Quadrupole.get_strength, ["-> strength [MeV/c/m: integrated, K1 L P/Q"]),
    (hx.Bunch6d_twiss, ["All three emittances are normalised rms", "emitt_z in mm/c ‰"]),
    (hx.Bunch6d_twiss.emitt_x, ["emitt_x [mm mrad, normalised rms"]),
    (hx.Volume, ["tracked in time", "from the entrance plane s0 to the exit plane", "needs an exit plane"]),
    (hx.Volume.set_s1, ["S and x, y, z are in metres", "1 x 7 matrix", "x, y, z in mm"]),
    (hx.Volume.set_s0, ["S and x, y, z are in metres", "1 x 7 matrix", "x, y, z in mm"]),
    (hx.GenericField.set_odeint_epsabs, ["the error allowed in one adaptive step",
                                         "within each of the element's set_nsteps steps"]),
    (hx.Pillbox_Cavity, ["plain TM010 pillbox", "Pillbox_Cavity(np.array([[E0]]), freq, Lc, ncells)"]),
    (hx.Volume.odeint_algorithm, ["any other name: rk4, with a warning"]),
    (hx.cvar, ["dir(cvar)", "number_of_threads: worker threads", "protonmass: proton mass, MeV/c^2",
               "ns: one nanosecond, mm/c", "nC: one nanocoulomb, elementary charges"]),
    # one unit for the path length: m
    (hx.Volume.set_s1_from_s0, ["path_length [m, finite: of its average particle, from s0 on]"]),
    (hx.Volume.set_s0_from_s1, ["path_length [m, finite: of its average particle, back from s1]"]),
    # the emittances in time coordinates are normalised, as in space coordinates
    (hx.Bunch6dT_info.emitt_x, ["emitt_x [mm mrad, normalised rms]"]),
    (hx.Bunch6dT_info.emitt_y, ["emitt_y [mm mrad, normalised rms]"]),
    (hx.Bunch6dT_info.emitt_z, ["emitt_z [mm ‰, normalised rms]"]),
    (hx.Bunch6dT_info.emitt_4d, ["emitt_4d [mm mrad, normalised]"]),
    (hx.Bunch6dT_twiss.emitt_x, ["emitt_x [mm mrad, normalised rms; finite, not below 0]"]),
    (hx.Bunch6dT_twiss.emitt_y, ["emitt_y [mm mrad, normalised rms; finite, not below 0]"]),
    (hx.Bunch6dT_twiss, ["All three emittances are normalised rms", "emitt_z in mm ‰"]),
    # coefficients are a 1-D NumPy array, not a list
    (hx.Multipole, ["KnL [1-D NumPy array, n = 0, 1, ..: 1/m^n]", "Bn [1-D NumPy array, n = 0, 1, ..: T/m^n]"]),
    (hx.Multipole.set_KnL, ["KnL [1-D NumPy array, n = 0, 1, ..: 1/m^n]"]),
    (hx.Multipole.set_strengths, ["strengths [1-D NumPy array, n = 0, 1, ..: MeV/c/m^n]"]),
    (hx.MultipoleKick, ["Bn [1-D NumPy array, n = 0, 1, ..: T/m^n]"]),
    # how the cells of a pillbox stand, and how to build alternating ones and a gun
    (hx.Pillbox_Cavity, ["column p of E0 varies along the axis as", "cos(p pi z / Lc)", "all in phase",
                         "decelerating field in the second", "the cells in alternating phase",
                         "Pillbox_Cavity(np.array([[0, E0]]), freq, Lc, -n)", "A 1.5-cell gun",
                         "Pillbox_Cavity(np.array([[0, E0]]), freq, c / (2 freq), 1.5)"]),
    (hx.GenericField.set_odeint_algorithm, ["False for another name", "the setting kept", "naming the algorithms"]),
])
def test_help_says_what_a_newcomer_looks_for(obj, words):
    text = obj.__doc__
    assert all(w in text for w in words), text


def test_cvar_lists_its_settings_to_dir_and_help_says_what_each_holds():
    names = str(hx.cvar)[1:-1].split(", ")
    assert {"number_of_threads", "SC_engine", "protonmass", "ns"} <= set(names)
    assert dir(hx.cvar) == sorted(names)
    text = shown(hx.cvar)
    assert [n for n in names if f" {n}: " not in text] == []
    with pytest.raises(AttributeError, match="^Unknown C global variable 'protonmas'$"):
        hx.cvar.protonmas


def result_named(doc, prototype):
    """The result word of the form whose prototype line is `prototype`:
    "bunch" of "f(bunch) -> bunch [at s1]"."""
    lines = doc.splitlines()
    form = next(lines[k - 1] for k, line in enumerate(lines) if line.strip() == prototype)
    return form.split(" -> ", 1)[1].split(" [", 1)[0]


def time_bunch():
    M = np.zeros((3, 6))
    M[:, 5] = 100.0  # MeV/c
    return hx.Bunch6dT(938.272, 1.0, 1.0, M)


def space_bunch():
    return hx.Bunch6d(938.272, 1.0, 1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 100.0]]))


@pytest.mark.parametrize("method, prototype, argument, options", [
    ("track", "Volume::track(Bunch6dT const &)", time_bunch, False),
    ("track", "Volume::track(Bunch6dT const &,TrackingOptions const &)", time_bunch, True),
    ("btrack", "Volume::btrack(Bunch6dT const &)", time_bunch, False),
    ("btrack", "Volume::btrack(Bunch6dT const &,TrackingOptions const &)", time_bunch, True),
    ("track", "Volume::track(BeamT const &)", lambda: hx.BeamT(time_bunch()), False),
    ("track", "Volume::track(Bunch6d const &)", space_bunch, False),
    ("track", "Volume::track(Beam const &)", lambda: hx.Beam(space_bunch()), False),
])
def test_volume_help_names_what_each_form_returns(method, prototype, argument, options):
    """A bunch goes in, a bunch comes out: help must not promise a beam."""
    v = hx.Volume()
    extra = (hx.TrackingOptions(),) if options else ()
    result = getattr(v, method)(argument(), *extra)
    word = result_named(getattr(hx.Volume, method).__doc__, prototype)
    assert isinstance(result, {"bunch": (hx.Bunch6d, hx.Bunch6dT), "beam": (hx.Beam, hx.BeamT)}[word])


@pytest.mark.parametrize("field, column, slope", [("disp_px", 1, 0.3), ("disp_py", 3, -0.2)])
def test_time_bunch_dispersion_of_momenta_has_the_unit_help_gives(field, column, slope):
    """Px = 0.3 dPz reads 0.3: a pure number (rad per unit relative momentum
    deviation), not mrad, in the field's help and in the format's."""
    d = np.linspace(-1.0, 1.0, 101)  # MeV/c
    M = np.zeros((len(d), 6))
    M[:, 5] = 100.0 + d
    M[:, column] = slope * d
    assert getattr(hx.Bunch6dT(938.272, 1.0, 1.0, M).get_info(), field) == pytest.approx(slope, rel=1e-12)
    assert f"{field} [1:" in getattr(hx.Bunch6dT_info, field).__doc__
    assert "%disp_px %disp_py [1:" in hx.Bunch6dT_info.get_bunch_info.__doc__


@pytest.mark.parametrize("function", ["Bunch6d_save", "Bunch6d_save_as_sdds_file", "Bunch6d_save_as_dst_file",
                                      "Bunch6dT_save", "Bunch6dT_save_as_sdds_file", "Bunch6dT_save_as_dst_file",
                                      "Beam_save"])
def test_every_save_says_how_it_treats_the_file_it_writes(function):
    doc = " ".join(getattr(hx._Halvex, function, None).__doc__.split())
    for words in ["writes only a file that it could write in place", "keeps the old file",
                  "never makes a save write in place", "first makes room for the whole new file",
                  "can leave the old file part new, part old", "leaves the old one whole when it is killed",
                  "(trusted.*)"]:
        assert words in doc, (function, words)
