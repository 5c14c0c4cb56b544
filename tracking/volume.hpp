#ifndef HALVEX_TRACKING_VOLUME_HPP
#define HALVEX_TRACKING_VOLUME_HPP

#include <memory>
#include <vector>

#include "elements/element.hpp"
#include "beam/particleT.hpp"
#include "elements/offset.hpp"
#include "numerics/rotation.hpp"

// Elements placed freely in three dimensions and tracked together in time.
// Beam position monitors are kept apart from the other elements.
class Volume : public Element {
public:
    struct Element_3d {
        Frame entrance;     // in the volume's coordinates, origin mm
        Offset offset;      // misalignment within the placement
        Frame exit;
        std::shared_ptr<Element> element;
        bool boundless = false;
        double length = 0.0; // mm
    };

    Frame frame; // entrance frame: the coordinates of the placements' origins
    std::vector<Element_3d> elements;
    std::vector<Element_3d> bpms;
    Liveness liveness; // read by the elements' parent links
    std::vector<ParticleT> lost_particles; // of the last tracking, in the volume's frame
    std::vector<Beam> beams_at_screen_planes; // of the last tracking, one per screen plane

    Volume() = default;
    Volume(const Volume &other);
    ~Volume() override = default;

    std::shared_ptr<Element> clone() const override { return std::make_shared<Volume>(*this); }
    void accept(Visitor &v) override;
    void accept(ConstVisitor &v) const override;

    // The first placement of e in the element list, then in the monitor list.
    Element_3d *find_placement(const Element *e);
    const Element_3d *find_placement(const Element *e) const;
};

#endif
