#include "tracking/volume.hpp"

Volume::Volume(const Volume &other)
    : Element(other), frame(other.frame), beams_at_screen_planes(other.beams_at_screen_planes) {
    for (const auto *list : {&other.elements, &other.bpms}) {
        auto &mine = list == &other.elements ? elements : bpms;
        for (const Element_3d &p : *list) {
            Element_3d copy = p;
            copy.element = p.element->clone();
            copy.element->parent_volume.set(this);
            mine.push_back(std::move(copy));
        }
    }
}

void Volume::accept(Visitor &v) {
    if (v.should_stop())
        return;
    v.visit(static_cast<Element *>(this));
    for (Element_3d &p : elements) {
        if (v.should_stop())
            return;
        p.element->accept(v);
    }
}

void Volume::accept(ConstVisitor &v) const {
    if (v.should_stop())
        return;
    v.visit(static_cast<const Element *>(this));
    for (const Element_3d &p : elements) {
        if (v.should_stop())
            return;
        p.element->accept(v);
    }
}

Volume::Element_3d *Volume::find_placement(const Element *e) {
    for (auto *list : {&elements, &bpms})
        for (Element_3d &p : *list)
            if (p.element.get() == e)
                return &p;
    return nullptr;
}

const Volume::Element_3d *Volume::find_placement(const Element *e) const {
    return const_cast<Volume *>(this)->find_placement(e);
}
