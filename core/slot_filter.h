#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/id_map.h"

namespace trovix::detail {

// Which slots a filtered search may report, built once per search (or batch of searches) from
// the caller's rule on ids: a set of allowed ids, or a predicate asked about one id at a time.
//
// Searches skip a slot the filter rules_out() before scoring it, and ask allows() only about a
// slot whose distance would keep it: a slow predicate is called for few candidates, never for
// every stored vector. Both may be called from several threads at once; so may the predicate.
class SlotFilter {
public:
    using Predicate = std::function<bool(std::int64_t id)>;

    // The live slots of these ids; unknown or deleted ids are ignored. Takes one bit per slot.
    SlotFilter(const IdMap& map, std::span<const std::int64_t> allowed);
    // The slots whose id the predicate accepts.
    SlotFilter(const IdMap& map, Predicate predicate);

    // True when the slot is known not to be allowed without asking the predicate.
    bool rules_out(std::size_t slot) const { return !predicate_ && !allowed_[slot]; }

    // True for an id set allowing under a quarter of the slots: then a search does better to
    // test each entry before scoring it than to score whole lists in bulk.
    bool sparse() const { return !predicate_ && allowed_count_ * 4 < allowed_.size(); }

    // The allowed live slots, ascending, for an id set; empty for a predicate.
    std::span<const std::uint32_t> allowed_slots() const { return allowed_slots_; }
    bool has_predicate() const { return static_cast<bool>(predicate_); }

    bool allows(std::size_t slot) const {
        return predicate_ ? predicate_(map_->id_of(slot)) : allowed_[slot];
    }

private:
    const IdMap* map_;
    std::vector<bool> allowed_;  // per slot, set mode only
    std::size_t allowed_count_ = 0;
    std::vector<std::uint32_t> allowed_slots_;  // set mode only
    Predicate predicate_;
};

}  // namespace trovix::detail
