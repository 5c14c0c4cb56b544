#ifndef HALVEX_TRACKING_SCREEN_COLLECTOR_HPP
#define HALVEX_TRACKING_SCREEN_COLLECTOR_HPP

#include <vector>

#include "beam/beam.hpp"
#include "elements/visitor.hpp"

// Gathers the records of the screens met in a walk: whole beams, or the
// first bunch of each non-empty record. A volume gives its screen planes'
// beams when it is visited, before the screens placed in it.
class ScreenCollector : public ConstVisitor {
public:
    std::vector<Beam> beams;
    std::vector<Bunch6d> bunches;
    bool first_bunch_only;

    explicit ScreenCollector(bool first_bunch_only = false) : first_bunch_only(first_bunch_only) {}
    void visit(const Element *e) override;

private:
    void collect(const Beam &b);
};

#endif
