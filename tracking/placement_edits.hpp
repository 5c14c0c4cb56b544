#ifndef HALVEX_TRACKING_PLACEMENT_EDITS_HPP
#define HALVEX_TRACKING_PLACEMENT_EDITS_HPP

#include <atomic>
#include <cstdint>

// One count of the edits of every container's placements (a lattice's or a
// volume's: placing, removing, replacing, assigning, clearing), whatever the
// depth of the container. What a call or a lattice took from a line (its
// correctors and monitors, the volumes it holds) is still the line's while
// the count reads as it did: comparing it costs nothing where nothing changed.
namespace HVX {
inline std::atomic<uint64_t> placement_edits{0};
inline void placements_edited() { placement_edits.fetch_add(1, std::memory_order_relaxed); }
inline uint64_t placement_edits_now() { return placement_edits.load(std::memory_order_relaxed); }
} // namespace HVX

#endif
