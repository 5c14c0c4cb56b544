"""Overloaded functions whose wrong argument counts, too many included, are
refused with the overload text alone, and those that put the count message
before it."""

import re

import pytest

import _Halvex as H


def overload_text(name, *prototypes):
    return (f"Wrong number or type of arguments for overloaded function '{name}'.\n"
            "  Possible C/C++ prototypes are:\n" + "".join(f"    {p}\n" for p in prototypes))


# (function, the largest count of its candidates)
ALONE = [
    ("Bunch6d_get_info", 2), ("Bunch6dT_get_info", 2), ("Bunch6d_info_get_bunch_info", 2),
    ("Bunch6d_set_polarization", 6),
    ("Element_set_offsets", 8), ("Element_scatter_element", 8), ("Element_get_S", 2),
    ("Element_insert", 9), ("Element_insert_ref", 9), ("Element_get_field", 5),
    ("new_TimeDependent_Field", 1), ("new_UserElement", 2), ("new_UserField", 2),
    ("new_ConstantField", 1), ("new_Drift", 1), ("new_Multipole", 3), ("new_Corrector", 4),
    ("new_MultipoleKick", 1), ("MultipoleKick_compute_force", 6), ("new_Sextupole", 3),
    ("new_Solenoid", 5), ("Solenoid_set_R", 3), ("new_Coil", 3), ("new_Undulator", 4),
    ("Lattice_get_bpms", 1), ("Lattice_get_drifts", 1), ("Lattice_get_screens", 1),
    ("Lattice_get_quadrupoles", 1), ("Lattice_get_sbends", 1), ("Lattice_get_lattices", 1),
    ("Lattice_get_volumes", 1), ("Lattice_get_solenoids", 1), ("Lattice_get_coils", 1),
    ("Lattice_get_correctors", 1), ("Lattice_get_multipoles", 1), ("Lattice_get_sextupoles", 1),
    ("Lattice_get_rf_elements", 1),
    ("Lattice_get_elements_by_name", 2), ("Lattice_scatter_elements", 9), ("Lattice_align_elements", 2),
    ("new_Bpm", 3), ("Bpm_set_scaling_factor", 3), ("new_TransferLine", 5),
    ("new_Volume", 1), ("Volume_accept", 2), ("Volume_track", 3), ("Volume_btrack", 3),
    ("Volume_autophase", 3), ("Volume___getitem__", 2), ("Volume_get_elements_by_name", 2),
    ("Volume_get_bpms", 1), ("Volume_get_quadrupoles", 1), ("Volume_get_solenoids", 1),
    ("Volume_get_coils", 1), ("Volume_get_screens", 1), ("Volume_get_correctors", 1),
    ("Volume_get_multipoles", 1), ("Volume_get_sextupoles", 1), ("Volume_get_rf_elements", 1),
    ("Volume_scatter_elements", 9), ("Volume_align_elements", 2),
    ("Static_Electric_FieldMap_set_Ex_Ey_Ez", 5),
    ("new_Pillbox_Cavity", 4), ("new_SW_Structure", 4), ("new_TW_Structure", 5),
    ("new_BroadbandDielectricStructure", 11),
]


@pytest.mark.parametrize("name, largest", ALONE, ids=[a[0] for a in ALONE])
def test_too_many_arguments_give_the_overload_text_alone(name, largest):
    function = getattr(H, name)
    with pytest.raises(TypeError) as fewest:
        function(*[object()] * (largest + 1))
    text = str(fewest.value)
    assert re.fullmatch(re.escape(overload_text(name)) + r"(    [^\n]+\n)+", text), text
    with pytest.raises(TypeError) as many:
        function(*[object()] * (largest + 5))
    assert str(many.value) == text


@pytest.mark.parametrize("name, args, prototypes", [
    ("new_Multipole", (1.0, 2.0, 3.0, 4.0),
     ["Multipole::Multipole(double,std::vector< std::complex< double > > const &)", "Multipole::Multipole(double)",
      "Multipole::Multipole()", "Multipole::Multipole(double,double,std::vector< std::complex< double > > const &)"]),
    ("new_Corrector", (1.0,) * 5,
     ["Corrector::Corrector(double,double,double)", "Corrector::Corrector(double,double)",
      "Corrector::Corrector(double)", "Corrector::Corrector()", "Corrector::Corrector(double,double,double,double)"]),
    ("new_MultipoleKick", (None, None),
     ["MultipoleKick::MultipoleKick(std::vector< std::complex< double > > const &)", "MultipoleKick::MultipoleKick()"]),
    ("new_Sextupole", (1.0,) * 4,
     ["Sextupole::Sextupole(double,double)", "Sextupole::Sextupole(double)", "Sextupole::Sextupole()",
      "Sextupole::Sextupole(double,double,double)"]),
    ("Element_get_field", (None,) * 6,
     ["Element::get_field(double,double,double,double) const",
      "Element::get_field(VectorNd const &,VectorNd const &,VectorNd const &,VectorNd const &) const"]),
    ("new_TimeDependent_Field", (1.0, 2.0),
     ["TimeDependent_Field::TimeDependent_Field(double)", "TimeDependent_Field::TimeDependent_Field()"]),
])
def test_overload_texts_of_too_many_arguments(name, args, prototypes):
    with pytest.raises(TypeError) as caught:
        getattr(H, name)(*args)
    assert str(caught.value) == overload_text(name, *prototypes)


# Functions whose too many arguments still give the count message first.
@pytest.mark.parametrize("name, largest", [("new_Quadrupole", 3), ("Lattice_append", 9), ("Volume_add", 9),
                                           ("new_TW_Field", 9), ("Lattice_orbit_correction", 5)])
def test_count_message_then_overload_text(name, largest):
    with pytest.raises(TypeError) as caught:
        getattr(H, name)(*[object()] * (largest + 1))
    head = f"{name} expected at most {largest} arguments, got {largest + 1}\nAdditional information:\n"
    assert str(caught.value).startswith(head + overload_text(name))
