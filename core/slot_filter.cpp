#include "core/slot_filter.h"

#include <utility>

namespace trovix::detail {

SlotFilter::SlotFilter(const IdMap& map, std::span<const std::int64_t> allowed)
    : map_(&map), allowed_(map.slots(), false) {
    for (const std::int64_t id : allowed) {
        const std::size_t s = map.slot_of(id);
        if (s != IdMap::kNoSlot && !allowed_[s]) {
            allowed_[s] = true;
            ++allowed_count_;
        }
    }
}

SlotFilter::SlotFilter(const IdMap& map, Predicate predicate)
    : map_(&map), predicate_(std::move(predicate)) {}

}  // namespace trovix::detail
