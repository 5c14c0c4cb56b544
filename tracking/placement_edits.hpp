#ifndef HALVEX_TRACKING_PLACEMENT_EDITS_HPP
#define HALVEX_TRACKING_PLACEMENT_EDITS_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// One count of the edits of every container's placements (a lattice's or a
// volume's: placing, removing, replacing, assigning, clearing), whatever the
// depth of the container. What a call or a lattice took from a line (its
// correctors and monitors, the volumes it holds) is still the line's while
// the count reads as it did: comparing it costs nothing where nothing changed.
namespace HVX {
inline std::atomic<uint64_t> placement_edits{0};
inline void placements_edited() { placement_edits.fetch_add(1, std::memory_order_relaxed); }
inline uint64_t placement_edits_now() { return placement_edits.load(std::memory_order_relaxed); }

// A container's list of placements. Every change to which elements it holds
// goes through here and is counted, whichever call makes it: a placing call,
// Element::remove() or replace_with(), an assignment of the container. The
// records themselves stay open for their offsets and frames, which change no
// element held; the element of a record changes through replace().
template <class R> class Placements {
    std::vector<R> list;

public:
    using value_type = R;
    using iterator = typename std::vector<R>::iterator;
    using const_iterator = typename std::vector<R>::const_iterator;

    Placements() = default;
    Placements(const Placements &) = default; // a new list: nothing held changed
    Placements(Placements &&) = default;
    Placements &operator=(const Placements &other) { return *this = other.list; }
    Placements &operator=(Placements &&other) { return *this = std::move(other.list); }
    Placements &operator=(std::vector<R> records) {
        placements_edited();
        list = std::move(records);
        return *this;
    }

    operator const std::vector<R> &() const { return list; }
    size_t size() const { return list.size(); }
    bool empty() const { return list.empty(); }
    const_iterator begin() const { return list.begin(); }
    const_iterator end() const { return list.end(); }
    iterator begin() { return list.begin(); }
    iterator end() { return list.end(); }
    const R &operator[](size_t i) const { return list[i]; }
    R &operator[](size_t i) { return list[i]; }
    const R &front() const { return list.front(); }
    const R &back() const { return list.back(); }
    void reserve(size_t n) { list.reserve(n); }

    void push_back(R r) {
        placements_edited();
        list.push_back(std::move(r));
    }
    iterator insert(const_iterator where, R r) {
        placements_edited();
        return list.insert(where, std::move(r));
    }
    iterator erase(const_iterator where) {
        placements_edited();
        return list.erase(where);
    }
    template <class E> void replace(iterator where, E element) {
        placements_edited();
        where->element = std::move(element);
    }
    void clear() {
        placements_edited();
        list.clear();
    }

    // The list itself, for a call that changes it for its own run (a track
    // taking the screens out, a phasing setting elements aside) and gives it
    // back as it was on every way out, the placements fixed meanwhile: what
    // the container holds is the same before and after, so it is no edit.
    std::vector<R> &lent() { return list; }
};
} // namespace HVX

#endif
