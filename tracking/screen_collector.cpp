/*
 * Gathers what a lattice's screens recorded: each getter sends a fresh collector through accept(),
 * and its visits fill one of two lists.
 */
#include "tracking/screen_collector.hpp"

#include "tracking/lattice.hpp"
#include "tracking/screen.hpp"
#include "tracking/volume.hpp"

void ScreenCollector::collect(const Beam &b) {
    // With first_bunch_only an empty record adds no entry, so positions in bunches may not match
    // the screens.
    if (!first_bunch_only)
        beams.push_back(b);
    else if (b.size() > 0)
        bunches.push_back(b[0]);
}

void ScreenCollector::visit(const Element *e) {
    if (const auto *s = dynamic_cast<const Screen *>(e)) {
        collect(s->get_beam());
    } else if (const auto *v = dynamic_cast<const Volume *>(e)) {
        for (const Beam &b : v->beams_at_screen_planes)
            collect(b);
    }
}

std::vector<Beam> Lattice::get_beam_at_screens() const {
    ScreenCollector c(false);
    accept(c);
    return c.beams;
}

std::vector<Bunch6d> Lattice::get_bunch_at_screens() const {
    ScreenCollector c(true);
    accept(c);
    return c.bunches;
}
