// Removal and compaction. A removed node stays in the graph, still leading searches on, until
// its removal is repaired: every list naming it is re-chosen by the diversity rule from the
// list's other nodes and the removed node's own neighbours (two steps out where those are
// removed too). Repairs run in bulk, once the pending removals reach a fraction of the graph.

#include <algorithm>
#include <stdexcept>

#include "core/parallel.h"
#include "core/sizes.h"
#include "graph/hnsw_index.h"

namespace trovix {

using Scored = HNSWIndex::Scored;

namespace {

// Removals are repaired once the pending ones reach 1/kRepairFraction of the live vectors: a
// repair reads every list once, so this keeps its cost per removal near constant.
constexpr std::size_t kRepairFraction = 32;
// Nodes per work item when looking for the lists to repair.
constexpr std::size_t kScanChunk = 4096;

}  // namespace

struct HNSWIndex::Repair {
    struct Change {
        std::uint32_t node;
        std::size_t level;
        std::vector<std::uint32_t> links;
    };
    std::vector<Change> changes;
    std::vector<std::uint32_t> removed;  // whose own lists are emptied
    std::uint32_t entry = kNoNode;
};

std::uint32_t HNSWIndex::highest_node(const std::vector<bool>& gone) const {
    std::uint32_t best = kNoNode;
    for (std::uint32_t v = 0; v < links_.nodes(); ++v)
        if (!gone[v] && (best == kNoNode || links_.level(v) > links_.level(best))) best = v;
    return best;
}

HNSWIndex::Repair HNSWIndex::plan_repair(const std::vector<bool>& gone) const {
    const std::size_t n = links_.nodes();
    Repair repair;
    for (std::uint32_t v = 0; v < n; ++v)
        if (gone[v] && links_.links(v, 0).size() != 0) repair.removed.push_back(v);

    // The lists that lead to a removed node, found a chunk of nodes at a time.
    const std::size_t chunks = (n + kScanChunk - 1) / kScanChunk;
    std::vector<std::vector<Repair::Change>> found(chunks);
    detail::parallel_for(chunks, [&](std::size_t c) {
        const std::size_t end = std::min(n, (c + 1) * kScanChunk);
        for (auto u = static_cast<std::uint32_t>(c * kScanChunk); u < end; ++u) {
            if (gone[u]) continue;
            for (std::size_t l = 0; l <= links_.level(u); ++l) {
                const auto list = links_.links(u, l);
                if (std::any_of(list.begin(), list.end(), [&](std::uint32_t v) { return gone[v]; }))
                    found[c].push_back({u, l, {}});
            }
        }
    });
    for (auto& f : found)
        for (auto& change : f) repair.changes.push_back(std::move(change));

    detail::parallel_for(repair.changes.size(), [&](std::size_t i) {
        Repair::Change& change = repair.changes[i];
        const std::uint32_t u = change.node;
        const std::size_t l = change.level;
        // The list's live nodes, the live neighbours of its removed ones, and of theirs.
        std::vector<std::uint32_t> pool;
        const auto take = [&](std::uint32_t v, int hops, const auto& self) -> void {
            if (v == u) return;
            if (!gone[v]) {
                pool.push_back(v);
                return;
            }
            if (hops == 0) return;
            for (const std::uint32_t w : links_.links(v, l)) self(w, hops - 1, self);
        };
        for (const std::uint32_t v : links_.links(u, l)) take(v, 2, take);
        std::sort(pool.begin(), pool.end());
        pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
        const float* x = vector(u);
        std::vector<Scored> candidates;
        for (const std::uint32_t v : pool) detail::push_scored(candidates, distance(x, v), v);
        std::sort(candidates.begin(), candidates.end());
        // The list keeps its length: the diverse candidates first, then the nearest others.
        const std::size_t length = links_.max_links(l);
        select_neighbours(candidates, length, change.links);
        for (const Scored& c : candidates) {
            if (change.links.size() >= length) break;
            if (std::find(change.links.begin(), change.links.end(), c.node) == change.links.end())
                change.links.push_back(c.node);
        }
    });

    repair.entry = entry_ != kNoNode && !gone[entry_] ? entry_ : highest_node(gone);
    return repair;
}

void HNSWIndex::apply(const Repair& repair) noexcept {
    for (const Repair::Change& change : repair.changes)
        links_.set_links(change.node, change.level, change.links);
    for (const std::uint32_t v : repair.removed)
        for (std::size_t l = 0; l <= links_.level(v); ++l) links_.set_links(v, l, {});
    entry_ = repair.entry;
    pending_.clear();
}

std::vector<bool> HNSWIndex::removed_nodes() const {
    std::vector<bool> gone(links_.nodes());
    for (std::uint32_t v = 0; v < links_.nodes(); ++v) gone[v] = removed(v);
    return gone;
}

std::size_t HNSWIndex::remove(std::span<const std::int64_t> ids) {
    refuse_if_mapped();
    const std::vector<std::uint32_t> slots = ids_.live_slots(ids);
    if (slots.empty()) return 0;
    std::vector<bool> gone = removed_nodes();
    std::vector<std::uint32_t> nodes(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) gone[nodes[i] = node_of_slot_[slots[i]]] = true;

    const std::size_t live_after = ids_.live_count() - slots.size();
    const bool repair_now = (pending_.size() + slots.size()) * kRepairFraction >= live_after;
    if (repair_now) {
        const Repair repair = plan_repair(gone);
        const std::size_t removed = ids_.erase_slots(slots);
        apply(repair);
        return removed;
    }
    const std::uint32_t entry = gone[entry_] ? highest_node(gone) : entry_;
    detail::reserve_for_append(pending_, nodes.size());
    const std::size_t removed = ids_.erase_slots(slots);
    pending_.insert(pending_.end(), nodes.begin(), nodes.end());
    entry_ = entry;
    return removed;
}

std::int64_t HNSWIndex::compact(bool keep_ids) {
    refuse_if_mapped();
    if (ids_.deleted_count() == 0) return 0;
    const std::size_t before = bytes_held();
    const std::vector<bool> gone = removed_nodes();

    // Everything is built aside first; the id map compacts last of the steps that can fail.
    detail::GraphLinks repaired = links_;
    std::uint32_t entry = entry_;
    if (!pending_.empty()) {
        const Repair repair = plan_repair(gone);
        for (const Repair::Change& change : repair.changes)
            repaired.set_links(change.node, change.level, change.links);
        entry = repair.entry;
    }
    // The live nodes keep their order (and so their locality); the live slots keep theirs, and a
    // node's new slot is its old slot's rank among the live ones.
    std::vector<std::uint32_t> kept;
    kept.reserve(size());
    for (std::uint32_t v = 0; v < links_.nodes(); ++v)
        if (!gone[v]) kept.push_back(v);
    detail::GraphLinks links = repaired.compacted(kept);
    std::vector<float, detail::HugePageAllocator<float>> data(kept.size() * dim_);
    for (std::size_t i = 0; i < kept.size(); ++i)
        std::copy_n(vector(kept[i]), dim_, data.begin() + i * dim_);
    const auto at = std::lower_bound(kept.begin(), kept.end(), entry);
    const std::uint32_t new_entry =
        entry == kNoNode ? kNoNode : static_cast<std::uint32_t>(at - kept.begin());
    std::vector<std::uint32_t> new_slot(ids_.slots(), 0);
    std::uint32_t live_slots = 0;
    for (std::size_t s = 0; s < ids_.slots(); ++s)
        if (!ids_.is_deleted(s)) new_slot[s] = live_slots++;
    std::vector<std::uint32_t> slot_of_node(kept.size()), node_of_slot(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        slot_of_node[i] = new_slot[slot_of_node_[kept[i]]];
        node_of_slot[slot_of_node[i]] = static_cast<std::uint32_t>(i);
    }

    ids_.compact(keep_ids);
    links_ = std::move(links);
    data_ = std::move(data);
    slot_of_node_ = std::move(slot_of_node);
    node_of_slot_ = std::move(node_of_slot);
    renumbered_at_ = std::min(renumbered_at_, links_.nodes());
    entry_ = new_entry;
    std::vector<std::uint32_t>().swap(pending_);
    scratch_.clear();
    return static_cast<std::int64_t>(before) - static_cast<std::int64_t>(bytes_held());
}

}  // namespace trovix
