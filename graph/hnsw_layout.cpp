// Where nodes lie in memory: once a graph is large enough, its nodes are renumbered in
// breadth-first order from the entry point, so that the nodes a search meets together lie near
// each other. Slots, and so ids, filters and the id map, are untouched: the index keeps each
// node's slot and each slot's node.

#include <algorithm>
#include <vector>

#include "graph/hnsw_index.h"

namespace trovix {

void HNSWIndex::renumber() {
    const std::size_t n = links_.nodes();
    std::vector<std::uint32_t> order;  // old node of each new one
    order.reserve(n);
    std::vector<bool> placed(n, false);
    if (entry_ != kNoNode) {
        order.push_back(entry_);
        placed[entry_] = true;
    }
    for (std::size_t head = 0; head < order.size(); ++head)
        for (const std::uint32_t v : links_.links(order[head], 0))
            if (!placed[v]) {
                placed[v] = true;
                order.push_back(v);
            }
    for (std::uint32_t v = 0; v < n; ++v)
        if (!placed[v]) order.push_back(v);

    std::vector<std::uint32_t> new_of(n);
    for (std::uint32_t i = 0; i < n; ++i) new_of[order[i]] = i;
    detail::GraphLinks links = links_.compacted(order);
    std::vector<std::uint32_t> slot_of_node(n);
    for (std::uint32_t i = 0; i < n; ++i) slot_of_node[i] = slot_of_node_[order[i]];
    std::vector<float> row(dim_);
    std::vector<bool> moved(n, false);

    // Nothing below allocates: the rows move round their cycles in place.
    for (std::uint32_t start = 0; start < n; ++start) {
        if (moved[start] || order[start] == start) continue;
        std::copy_n(vector(start), dim_, row.begin());
        std::uint32_t at = start;
        for (;;) {
            moved[at] = true;
            const std::uint32_t from = order[at];
            if (from == start) {
                std::copy(row.begin(), row.end(), data_.owned().begin() + at * dim_);
                break;
            }
            std::copy_n(vector(from), dim_, data_.owned().begin() + at * dim_);
            at = from;
        }
    }
    links_ = std::move(links);
    slot_of_node_ = std::move(slot_of_node);
    for (std::uint32_t i = 0; i < n; ++i) node_of_slot_[slot_of_node_[i]] = i;
    if (entry_ != kNoNode) entry_ = new_of[entry_];
    for (std::uint32_t& v : pending_) v = new_of[v];
    renumbered_at_ = n;
}

}  // namespace trovix
