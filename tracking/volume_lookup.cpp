// Lookups by name and misalignment of the records of a volume. Neither
// descends into a lattice or volume placed as one element.
#include <fnmatch.h>

#include "elements/magnets/coil.hpp"
#include "elements/rf/rf_field.hpp"
#include "tracking/element_kinds.hpp"
#include "tracking/screen.hpp"
#include "tracking/volume.hpp"

// Each typed getter returns a new vector by value, so a caller can reorder or clear it without
// changing the volume's own lists; the shared pointers in it keep their elements alive.
std::vector<std::shared_ptr<Bpm>> Volume::get_bpms() const { return get_elements<Bpm>(); }
std::vector<std::shared_ptr<Screen>> Volume::get_screens() const { return get_elements<Screen>(); }
std::vector<std::shared_ptr<Solenoid>> Volume::get_solenoids() const { return get_elements<Solenoid>(); }
std::vector<std::shared_ptr<Corrector>> Volume::get_correctors() const { return get_elements<Corrector>(); }
std::vector<std::shared_ptr<Sextupole>> Volume::get_sextupoles() const { return get_elements<Sextupole>(); }
std::vector<std::shared_ptr<Multipole>> Volume::get_multipoles() const { return get_elements<Multipole>(); }
std::vector<std::shared_ptr<Quadrupole>> Volume::get_quadrupoles() const { return get_elements<Quadrupole>(); }
std::vector<std::shared_ptr<Coil>> Volume::get_coils() const { return get_elements<Coil>(); }
std::vector<std::shared_ptr<RF_Field>> Volume::get_rf_elements() const { return get_elements<RF_Field>(); }

// The pattern is a shell wildcard for fnmatch with no flags: case counts, and * also matches a
// slash or a leading dot. An element placed twice appears twice, and no match gives an empty
// vector.
std::vector<std::shared_ptr<Element>> Volume::get_elements_by_name(const char *pattern) {
    std::vector<std::shared_ptr<Element>> out;
    // BPMs are kept in a list of their own, so they follow all other matches, wherever they stand
    // in the volume.
    for (auto *list : {&elements, &bpms})
        for (const Element_3d &p : *list)
            if (fnmatch(pattern, p.element->name.c_str(), 0) == 0)
                out.push_back(p.element);
    return out;
}

// The cast lets both overloads share one walk; that walk only reads the two lists and copies
// pointers, so the const volume stays unchanged.
std::vector<std::shared_ptr<const Element>> Volume::get_elements_by_name(const char *pattern) const {
    std::vector<std::shared_ptr<Element>> all = const_cast<Volume *>(this)->get_elements_by_name(pattern);
    return std::vector<std::shared_ptr<const Element>>(all.begin(), all.end());
}

size_t Volume::scatter(const std::vector<Element_3d *> &records, double sx, double sy, double sz, double sroll,
                       double spitch, double syaw, const std::string &reference) {
    // The check sees the spreads as the caller gave them, before the scaling and before the first
    // record changes.
    Offset::check_spreads("Volume", sx, sy, sz, sroll, spitch, syaw);
    // Spreads arrive in thousandths of the unit that the offsets take: 0.2 becomes 0.0002.
    sx /= 1000.0, sy /= 1000.0, sz /= 1000.0, sroll /= 1000.0, spitch /= 1000.0, syaw /= 1000.0;
    for (Element_3d *p : records) {
        p->offset.scatter(p->element->get_length(), sx, sy, sz, sroll, spitch, syaw, reference);
        // The frame must be updated after every change of the offset, here and in align.
        p->update_frame();
    }
    return records.size();
}

size_t Volume::align(const std::vector<Element_3d *> &records) {
    for (Element_3d *p : records) {
        p->offset.remove_offsets();
        p->update_frame();
    }
    // The count lets the forms that take a type name tell that nothing matched.
    return records.size();
}

void Volume::scatter_elements(double sx, double sy, double sz, double sroll, double spitch, double syaw,
                              const std::string &reference) {
    scatter(records_of<Element>(), sx, sy, sz, sroll, spitch, syaw, reference);
}

namespace {
void warn_none_found(const std::string &type) {
    HVX::warning() << "couldn't find elements of type '" << type << "' in the lattice\n";
}
} // namespace

void Volume::scatter_elements(const std::string &type, double sx, double sy, double sz, double sroll,
                              double spitch, double syaw, const std::string &reference) {
    // with_kind turns the type name into the template argument T, and the count comes back through
    // it; zero leads to a warning, not an error.
    const size_t n = element_kinds::with_kind(
        type, [&]<class T>() { return scatter_elements<T>(sx, sy, sz, sroll, spitch, syaw, reference); });
    if (n == 0)
        warn_none_found(type);
}

void Volume::align_elements() { align(records_of<Element>()); }

void Volume::align_elements(const std::string &type) {
    if (element_kinds::with_kind(type, [&]<class T>() { return align_elements<T>(); }) == 0)
        warn_none_found(type);
}
