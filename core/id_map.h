#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <span>
#include <unordered_map>
#include <vector>

namespace trovix::detail {

// Slot bookkeeping shared by every index kind: which slots exist, which are deleted and, on an
// index with custom ids, which caller id each slot carries. Deleted slots keep their place and
// their id; only live ids must be unique. The owning index reads the members directly on its
// hot paths.
struct IdMap {
    // An index holds at most this many slots, so a slot always fits in 32 bits.
    static constexpr std::size_t kMaxSlots = 0xFFFFFFFFu;

    bool custom_ = false;
    std::size_t slots_ = 0;
    std::size_t deleted_count_ = 0;
    std::vector<std::int64_t> slot_ids_;                        // custom ids only, per slot
    std::unordered_map<std::int64_t, std::uint32_t> id_to_slot_;  // custom ids only, live ids
    std::vector<bool> deleted_;                                 // per slot

    IdMap() = default;
    explicit IdMap(bool custom) : custom_(custom) {}

    // Throws std::invalid_argument if adding these n vectors (ids null or n ids) would be
    // refused; changes nothing.
    void check(std::size_t n, const std::int64_t* ids) const;

    // check(), then assigns n consecutive slots. On any exception the map is left as it was.
    void add(std::size_t n, const std::int64_t* ids);

    // Takes back the last n slots assigned by add(), as if that add had never happened. Only
    // for an owner whose own update failed after add() succeeded.
    void undo_add(std::size_t n) noexcept;

    // The distinct live slots these ids name, unknown and deleted ids skipped. Changes nothing.
    std::vector<std::uint32_t> live_slots(std::span<const std::int64_t> ids) const;

    // Marks live slots (as returned by live_slots) deleted. Returns how many it marked.
    std::size_t erase_slots(std::span<const std::uint32_t> slots) noexcept;

    // Marks the slots of these ids deleted, skipping unknown or deleted ones. Returns the
    // number deleted. On any exception the map is left as it was.
    std::size_t remove(std::span<const std::int64_t> ids) { return erase_slots(live_slots(ids)); }

    // The id a slot is reported as.
    std::int64_t id_of(std::size_t slot) const {
        return custom_ ? slot_ids_[slot] : static_cast<std::int64_t>(slot);
    }

    void save(std::ostream& out) const;
    // Reads a map body whose slot count must equal expected_slots; throws std::runtime_error
    // "corrupt file: ..." for a wrong shape, a negative custom id or a duplicate live id.
    static IdMap load(std::istream& in, std::size_t expected_slots);
};

}  // namespace trovix::detail
