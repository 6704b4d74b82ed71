#include "core/slot_filter.h"

#include <algorithm>
#include <utility>

namespace trovix::detail {

SlotFilter::SlotFilter(const IdMap& map, std::span<const std::int64_t> allowed)
    : map_(&map), allowed_(map.slots(), false) {
    for (const std::int64_t id : allowed) {
        const std::size_t s = map.slot_of(id);
        if (s != IdMap::kNoSlot && !allowed_[s]) {
            allowed_[s] = true;
            allowed_slots_.push_back(static_cast<std::uint32_t>(s));
        }
    }
    allowed_count_ = allowed_slots_.size();
    std::sort(allowed_slots_.begin(), allowed_slots_.end());
}

SlotFilter::SlotFilter(const IdMap& map, Predicate predicate)
    : map_(&map), predicate_(std::move(predicate)) {}

}  // namespace trovix::detail
