#ifndef HALVEX_TRACKING_VOLUME_SCOPES_HPP
#define HALVEX_TRACKING_VOLUME_SCOPES_HPP

// What a volume operation changes for its own runs and must give back on
// every way out, exceptions included.

#include <utility>
#include <vector>

#include "core/hvx.hpp"
#include "tracking/volume.hpp"

// The volume's options as they were when the scope began.
class LentOptions {
    TrackingOptions &target;
    const TrackingOptions saved;

public:
    explicit LentOptions(Volume &v) : target(v), saved(v) {}
    // `options` may be the volume itself.
    LentOptions(Volume &v, const TrackingOptions &options) : target(v), saved(v) {
        const TrackingOptions copy = options;
        target = copy;
    }
    ~LentOptions() { target = saved; }
    LentOptions(const LentOptions &) = delete;
    LentOptions &operator=(const LentOptions &) = delete;
};

// The element list set aside; the volume gets it back at the end.
// Meanwhile copies of the volume copy the list set aside.
class SetAsideElements {
    Volume &v;
    std::vector<Volume::Element_3d> kept;
    const std::vector<Volume::Element_3d> *outer;

public:
    SetAsideElements(Volume &volume, std::vector<Volume::Element_3d> in_place)
        : v(volume), kept(std::exchange(volume.elements.lent(), std::move(in_place))),
          outer(std::exchange(volume.set_aside_elements, &kept)) {}
    ~SetAsideElements() {
        v.elements.lent() = std::move(kept);
        v.set_aside_elements = outer;
    }
    SetAsideElements(const SetAsideElements &) = delete;
    SetAsideElements &operator=(const SetAsideElements &) = delete;
};

#endif
