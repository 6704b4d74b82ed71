#include "core/id_map.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "core/serialize.h"
#include "core/sizes.h"

namespace trovix::detail {

void IdMap::check(std::size_t n, const std::int64_t* ids) const {
    if (n > kMaxSlots - slots_)
        throw std::invalid_argument("an index holds at most 2^32 - 1 vectors");
    if (!custom_) {
        if (ids != nullptr)
            throw std::invalid_argument(
                "ids are not accepted: this index was created without custom ids");
        return;
    }
    if (ids == nullptr)
        throw std::invalid_argument("ids are required: this index was created with custom ids");

    std::unordered_set<std::int64_t> batch;
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t x = ids[i];
        if (x < 0) throw std::invalid_argument("ids must be >= 0, got " + std::to_string(x));
        if (!batch.insert(x).second)
            throw std::invalid_argument("duplicate id " + std::to_string(x) + " in this batch");
        if (id_to_slot_.count(x) != 0)
            throw std::invalid_argument("id " + std::to_string(x) + " is already in the index");
    }
}

void IdMap::add(std::size_t n, const std::int64_t* ids) {
    check(n, ids);
    // Everything that allocates happens first; the appends below then fit the reserved room.
    reserve_for_append(deleted_, n);
    if (custom_) {
        reserve_for_append(slot_ids_, n);
        id_to_slot_.reserve(id_to_slot_.size() + n);
        // Each insertion allocates a node; a failure part-way takes back the ones made so far.
        std::size_t inserted = 0;
        try {
            for (; inserted < n; ++inserted)
                id_to_slot_.emplace(ids[inserted], static_cast<std::uint32_t>(slots_ + inserted));
        } catch (...) {
            for (std::size_t i = 0; i < inserted; ++i) id_to_slot_.erase(ids[i]);
            throw;
        }
        slot_ids_.insert(slot_ids_.end(), ids, ids + n);
    }
    deleted_.resize(slots_ + n, false);
    slots_ += n;
}

void IdMap::undo_add(std::size_t n) noexcept {
    slots_ -= n;
    if (custom_) {
        for (std::size_t s = slots_; s < slots_ + n; ++s) id_to_slot_.erase(slot_ids_[s]);
        slot_ids_.resize(slots_);
    }
    deleted_.resize(slots_);
}

std::vector<std::uint32_t> IdMap::live_slots(std::span<const std::int64_t> ids) const {
    std::vector<std::uint32_t> slots;
    slots.reserve(std::min(ids.size(), slots_ - deleted_count_));
    for (const std::int64_t x : ids) {
        std::size_t s;
        if (custom_) {
            const auto it = id_to_slot_.find(x);
            if (it == id_to_slot_.end()) continue;
            s = it->second;
        } else {
            if (x < 0 || static_cast<std::uint64_t>(x) >= slots_ || deleted_[x]) continue;
            s = static_cast<std::size_t>(x);
        }
        slots.push_back(static_cast<std::uint32_t>(s));
    }
    // An id named twice is one deletion.
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    return slots;
}

std::size_t IdMap::erase_slots(std::span<const std::uint32_t> slots) noexcept {
    std::size_t count = 0;
    for (const std::uint32_t s : slots) {
        if (deleted_[s]) continue;
        if (custom_) id_to_slot_.erase(slot_ids_[s]);
        deleted_[s] = true;
        ++deleted_count_;
        ++count;
    }
    return count;
}

void IdMap::save(std::ostream& out) const {
    write_scalar<std::uint8_t>(out, custom_ ? 1 : 0);
    write_scalar<std::uint64_t>(out, slots_);
    write_vec(out, slot_ids_);
    std::vector<std::uint8_t> flags(slots_);
    for (std::size_t s = 0; s < slots_; ++s) flags[s] = deleted_[s] ? 1 : 0;
    write_vec(out, flags);
}

IdMap IdMap::load(std::istream& in, std::size_t expected_slots) {
    const auto flag = read_scalar<std::uint8_t>(in);
    const auto slots = read_scalar<std::uint64_t>(in);
    std::vector<std::int64_t> slot_ids = read_vec<std::int64_t>(in, slots);
    if (slots != expected_slots || slots > kMaxSlots)
        throw std::runtime_error("corrupt file: id map slot count mismatch");
    if (flag > 1 || slot_ids.size() != (flag == 1 ? slots : 0))
        throw std::runtime_error("corrupt file: invalid id map shape");
    const std::vector<std::uint8_t> flags = read_vec<std::uint8_t>(in, slots);
    if (flags.size() != slots) throw std::runtime_error("corrupt file: invalid deleted flags length");
    for (const std::uint8_t f : flags)
        if (f > 1) throw std::runtime_error("corrupt file: invalid deleted flag value");

    IdMap map(flag == 1);
    map.slots_ = slots;
    map.slot_ids_ = std::move(slot_ids);
    map.deleted_.assign(flags.begin(), flags.end());
    if (map.custom_) map.id_to_slot_.reserve(slots);
    for (std::size_t s = 0; s < slots; ++s) {
        // A negative id could not be told from the -1 that pads batch results.
        if (map.custom_ && map.slot_ids_[s] < 0)
            throw std::runtime_error("corrupt file: negative custom id");
        if (map.deleted_[s]) {
            ++map.deleted_count_;
        } else if (map.custom_ &&
                   !map.id_to_slot_.emplace(map.slot_ids_[s], static_cast<std::uint32_t>(s)).second) {
            throw std::runtime_error("corrupt file: duplicate live id");
        }
    }
    return map;
}

}  // namespace trovix::detail
