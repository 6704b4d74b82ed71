/*
 * Keeps a layered graph's adjacency in flat arrays of fixed-size blocks, so a block is found by
 * arithmetic on the node number, plus a per-node start for the levels above 0. Nodes are appended
 * after their room is reserved and taken back from the end; compaction builds a fresh graph
 * through the same reserve, append and set_links path. Saving writes only the two link arrays, so
 * a loader is handed the node levels, derives the array lengths and block starts from them, and
 * then checks the links.
 */
#include "graph/graph_links.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/serialize.h"
#include "core/sizes.h"

namespace trovix::detail {

namespace {

// Marks an old node that compaction drops, so no kept node may be given this number.
constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// Padding applies only when there is a payload. With m = 16 and 100 payload bytes, 1 + 32 + 25 =
// 58 entries round up to 64; with no payload the stride stays at 33.
GraphLinks::GraphLinks(std::size_t m, std::size_t payload) : m_(m), payload_(payload) {
    constexpr std::size_t kLineEntries = 64 / sizeof(std::uint32_t);
    const std::size_t entries = 1 + 2 * m + (payload + 3) / 4;
    stride0_ = payload == 0 ? entries : (entries + kLineEntries - 1) / kLineEntries * kLineEntries;
}

void GraphLinks::reserve(std::span<const std::uint8_t> levels) {
    std::size_t upper_blocks = 0;
    for (const std::uint8_t l : levels) upper_blocks += l;
    const std::size_t n = levels.size();
    reserve_for_append(levels_, n);
    reserve_for_append(upper_start_, n);
    reserve_for_append(base_.owned(), saturating_mul(n, stride(0)));
    reserve_for_append(upper_, saturating_mul(upper_blocks, stride(1)));
}

// The start is taken before upper_ grows. A level-0 node records one too, though it owns no upper
// block, because truncate() may cut there. Zeroed blocks read as empty lists.
void GraphLinks::append(std::uint8_t level) noexcept {
    levels_.push_back(level);
    upper_start_.push_back(upper_.size() / stride(1));
    base_.owned().resize(base_.size() + stride(0), 0);
    upper_.resize(upper_.size() + level * stride(1), 0);
}

// Surviving nodes may still link to those removed, so the caller must restore their lists, as
// Undo::roll_back does first.
void GraphLinks::truncate(std::size_t nodes) noexcept {
    if (nodes >= levels_.size()) return;
    base_.owned().resize(nodes * stride(0));
    // Reads the first removed node's start, so this must precede shrinking upper_start_.
    upper_.resize(upper_start_[nodes] * stride(1));
    levels_.resize(nodes);
    upper_start_.resize(nodes);
}

// With four nodes and old_of_new = {3, 1}, old 3 becomes 0 and old 1 becomes 1, so an old list {0,
// 3, 1} becomes {0, 1}. Order is kept, and lost links are not replaced.
GraphLinks GraphLinks::compacted(const std::vector<std::uint32_t>& old_of_new) const {
    std::vector<std::uint32_t> new_of_old(nodes(), kNoNode);
    for (std::size_t i = 0; i < old_of_new.size(); ++i)
        new_of_old[old_of_new[i]] = static_cast<std::uint32_t>(i);
    std::vector<std::uint8_t> levels(old_of_new.size());
    for (std::size_t i = 0; i < old_of_new.size(); ++i) levels[i] = levels_[old_of_new[i]];

    GraphLinks out(m_, payload_);
    out.reserve(levels);
    std::vector<std::uint32_t> kept;
    kept.reserve(max_links(0));
    for (std::size_t i = 0; i < old_of_new.size(); ++i) {
        const auto node = static_cast<std::uint32_t>(i);
        out.append(levels[i]);
        for (std::size_t l = 0; l <= levels[i]; ++l) {
            kept.clear();
            for (const std::uint32_t v : links(old_of_new[i], l))
                if (new_of_old[v] != kNoNode) kept.push_back(new_of_old[v]);
            out.set_links(node, l, kept);
        }
        std::copy_n(payload(old_of_new[i]), payload_, out.payload(node));
    }
    return out;
}

std::size_t GraphLinks::memory_bytes() const {
    return levels_.capacity() + upper_start_.capacity() * sizeof(std::uint64_t) +
           base_.memory_bytes() + upper_.capacity() * sizeof(std::uint32_t);
}

void GraphLinks::save(std::ostream& out) const {
    write_array(out, base_, true);
    write_vec(out, upper_);
}

// Levels {0, 2, 1} give starts {0, 0, 2}, the same as appending those nodes one by one.
void GraphLinks::set_levels(std::vector<std::uint8_t> levels) {
    upper_start_.resize(levels.size());
    std::uint64_t start = 0;
    for (std::size_t v = 0; v < levels.size(); ++v) {
        upper_start_[v] = start;
        start += levels[v];
    }
    levels_ = std::move(levels);
}

namespace {

std::size_t upper_blocks(const std::vector<std::uint8_t>& levels) {
    std::size_t blocks = 0;
    for (const std::uint8_t l : levels) blocks += l;
    return blocks;
}

}  // namespace

GraphLinks GraphLinks::load(std::istream& in, std::size_t m, std::size_t payload,
                            std::vector<std::uint8_t> levels) {
    GraphLinks g(m, payload);
    const std::size_t n = levels.size();
    const std::size_t base_len = saturating_mul(n, g.stride0_);
    g.base_ = read_array<std::uint32_t, HugePageAllocator<std::uint32_t>>(in, base_len, true);
    if (g.base_.size() != base_len)
        throw std::runtime_error("corrupt file: graph links length mismatch");
    // The levels are counted here, before they are moved into the graph below.
    const std::size_t upper_len = saturating_mul(upper_blocks(levels), g.stride(1));
    g.upper_ = read_vec<std::uint32_t>(in, upper_len);
    if (g.upper_.size() != upper_len)
        throw std::runtime_error("corrupt file: graph links length mismatch");
    g.set_levels(std::move(levels));
    // Needs set_levels() first, since the check walks levels_ and finds upper blocks through
    // upper_start_.
    g.check(g.base_.mapped() ? 1 : 0);
    return g;
}

GraphLinks GraphLinks::load_unpadded(std::istream& in, std::size_t m, std::size_t payload,
                                     std::vector<std::uint8_t> levels) {
    GraphLinks g(m, payload);
    const std::size_t n = levels.size();
    const std::size_t words = 1 + 2 * m;
    const std::size_t base_len = saturating_mul(n, words);
    const std::size_t upper_len = saturating_mul(upper_blocks(levels), g.stride(1));
    const std::vector<std::uint32_t> base = read_vec<std::uint32_t>(in, base_len);
    if (base.size() != base_len)
        throw std::runtime_error("corrupt file: graph links length mismatch");
    // Spreads the packed lists out to the current stride: with m = 16 and a 100-byte payload, 33
    // entries go to the front of each 64-entry block and the rest stays zero.
    auto& blocks = g.base_.owned();
    blocks.assign(n * g.stride0_, 0);
    for (std::size_t v = 0; v < n; ++v)
        std::copy_n(base.begin() + v * words, words, blocks.begin() + v * g.stride0_);
    g.upper_ = read_vec<std::uint32_t>(in, upper_len);
    if (g.upper_.size() != upper_len)
        throw std::runtime_error("corrupt file: graph links length mismatch");
    g.set_levels(std::move(levels));
    g.check(0);
    return g;
}

void GraphLinks::check(std::size_t lowest) const {
    // Every list: a count within bounds, links to other nodes present on that level, no repeats.
    const std::size_t n = nodes();
    std::vector<std::uint32_t> sorted;
    sorted.reserve(max_links(0));
    for (std::size_t v = 0; v < n; ++v) {
        const auto node = static_cast<std::uint32_t>(v);
        for (std::size_t l = lowest; l <= levels_[v]; ++l) {
            // Read directly rather than through links(), which would cap an excessive count and
            // hide it.
            const std::uint32_t* block = block_of(node, l);
            if (block[0] > max_links(l))
                throw std::runtime_error("corrupt file: graph node has too many links");
            const std::span<const std::uint32_t> list(block + 1, block[0]);
            for (const std::uint32_t u : list) {
                // The range test comes first because it guards the index into levels_.
                if (u >= n || levels_[u] < l)
                    throw std::runtime_error("corrupt file: graph link out of range");
                if (u == node) throw std::runtime_error("corrupt file: graph node links to itself");
            }
            // Sorting a copy brings repeats together while leaving the stored order alone.
            sorted.assign(list.begin(), list.end());
            std::sort(sorted.begin(), sorted.end());
            if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
                throw std::runtime_error("corrupt file: graph node lists a link twice");
        }
    }
}

}  // namespace trovix::detail
