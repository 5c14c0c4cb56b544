#ifndef HALVEX_TRACKING_CONTAINMENT_HPP
#define HALVEX_TRACKING_CONTAINMENT_HPP

class Element;

// True when `outer` is `inner` or holds it at any depth, through the
// placements of lattices and volumes alike. Placing `outer` inside `inner`
// would then make a container hold itself, and every walk of it (a track, a
// visitor, a lookup) would go round until the stack ran out. Each container
// is looked into once, so a line that shares its pieces costs its size.
bool holds(const Element *outer, const Element *inner);

#endif
