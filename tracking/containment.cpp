/*
 * Searches the placements depth first with an explicit stack, so deep nesting uses heap memory
 * instead of call stack.
 */
#include "tracking/containment.hpp"

#include <unordered_set>
#include <vector>

#include "tracking/lattice.hpp"
#include "tracking/volume.hpp"

bool holds(const Element *outer, const Element *inner) {
    std::vector<const Element *> next{outer};
    std::unordered_set<const Element *> opened; // containers whose placements are on `next`
    while (!next.empty()) {
        const Element *e = next.back();
        next.pop_back();
        // Skipped before the comparison, so a null `inner` is never found.
        if (!e)
            continue;
        if (e == inner)
            return true;
        if (const auto *l = dynamic_cast<const Lattice *>(e)) {
            // The insert reports false for a container met again, whose placements are then not
            // pushed twice.
            if (opened.insert(e).second)
                for (const Lattice::Element_3d &p : l->elements)
                    next.push_back(p.element.get());
        } else if (const auto *v = dynamic_cast<const Volume *>(e)) {
            if (opened.insert(e).second)
                for (const auto *list : {&v->elements, &v->bpms})
                    for (const Volume::Element_3d &r : *list)
                        next.push_back(r.element.get());
        }
    }
    return false;
}
