#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <span>
#include <utility>
#include <vector>

#include "core/array_store.h"
#include "core/huge_pages.h"

namespace trovix::detail {

// The links of a layered graph: node v lives on levels 0 .. level(v) and holds at most
// max_links(l) out-links on level l (2M on level 0, M above). Level 0 keeps one block of
// 1 + 2M entries per node (the count, then the links), followed by `payload` bytes the owner
// keeps with the node (its code), the whole block then padded to 64 bytes so that a node's
// links and payload share cache lines; the levels above keep blocks of 1 + M entries, level(v)
// of them back to back for node v. Blocks have a fixed size, so changing a node's links never
// allocates.
//
// Invariant, checked when loading: every link on level l names another node that exists on
// level l, and no list holds a node twice. Level 0 of a mapped file is the one exception: its
// blocks are read in place and checking them would read every page of them when the file
// opens, so links() never gives more than max_links entries and the searches pass over a
// level-0 link that names no node (see hnsw_search.cpp); nothing else reads a mapped graph's
// level 0, since a mapped index refuses every change.
class GraphLinks {
public:
    // The highest level a node may have: far above what the level draw gives (about
    // log(n) / log(M)), so that a file's absurd level is refused.
    static constexpr std::size_t kMaxLevel = 40;

    explicit GraphLinks(std::size_t m = 16, std::size_t payload = 0);

    std::size_t m() const { return m_; }
    std::size_t max_links(std::size_t level) const { return level == 0 ? 2 * m_ : m_; }
    std::size_t nodes() const { return levels_.size(); }
    std::size_t level(std::uint32_t node) const { return levels_[node]; }

    std::span<const std::uint32_t> links(std::uint32_t node, std::size_t level) const {
        const std::uint32_t* block = block_of(node, level);
        return {block + 1, std::min<std::size_t>(block[0], max_links(level))};
    }
    // The links' first entry, for prefetching before links() is read.
    const std::uint32_t* block(std::uint32_t node, std::size_t level) const {
        return block_of(node, level);
    }
    // Bytes of a node's block on level 0, links and payload.
    std::size_t block_bytes() const { return stride(0) * sizeof(std::uint32_t); }

    std::size_t payload_bytes() const { return payload_; }
    const std::uint8_t* payload(std::uint32_t node) const {
        return reinterpret_cast<const std::uint8_t*>(&base_[node * stride(0) + 1 + 2 * m_]);
    }
    std::uint8_t* payload(std::uint32_t node) {
        return const_cast<std::uint8_t*>(std::as_const(*this).payload(node));
    }

    // Replaces the node's links on this level (at most max_links(level) of them). The unused
    // rest of the block is zeroed, so that the saved bytes depend only on the links.
    void set_links(std::uint32_t node, std::size_t level, std::span<const std::uint32_t> links) {
        std::uint32_t* block = block_of(node, level);
        block[0] = static_cast<std::uint32_t>(links.size());
        std::copy(links.begin(), links.end(), block + 1);
        std::fill(block + 1 + links.size(), block + 1 + max_links(level), 0u);
    }

    // Room for nodes of these levels, so that append() cannot fail.
    void reserve(std::span<const std::uint8_t> levels);
    // Adds a node with no links on levels 0 .. level; needs reserve() first.
    void append(std::uint8_t level) noexcept;
    // Takes back the nodes from `nodes` on (most recently appended first).
    void truncate(std::size_t nodes) noexcept;

    // The graph of the nodes old_of_new names (new node i is old node old_of_new[i], each at
    // most once, in any order), links to the other nodes removed, payloads kept.
    GraphLinks compacted(const std::vector<std::uint32_t>& old_of_new) const;

    std::size_t memory_bytes() const;

    // Whether level 0 is read in place from a mapped file (and so was not checked).
    bool mapped() const { return base_.mapped(); }

    // Level 0's blocks as they lie in memory (links, payloads and padding) as an aligned array,
    // then the levels above.
    void save(std::ostream& out) const;
    // Reads what save() wrote, for nodes of the given levels (already read and checked against
    // kMaxLevel), and checks the invariant (of the levels above 0 only, where level 0 is read
    // in place from a mapped file). Throws std::runtime_error "corrupt file: ...".
    static GraphLinks load(std::istream& in, std::size_t m, std::size_t payload,
                           std::vector<std::uint8_t> levels);
    // Reads the links of older files: on level 0 the count and 2M entries per node, without
    // payloads, which start zeroed. Checks as load() does.
    static GraphLinks load_unpadded(std::istream& in, std::size_t m, std::size_t payload,
                                    std::vector<std::uint8_t> levels);

private:
    // In 32-bit entries.
    std::size_t stride(std::size_t level) const { return level == 0 ? stride0_ : 1 + m_; }
    const std::uint32_t* block_of(std::uint32_t node, std::size_t level) const {
        return level == 0 ? base_.data() + node * stride(0)
                          : &upper_[(upper_start_[node] + level - 1) * stride(1)];
    }
    std::uint32_t* block_of(std::uint32_t node, std::size_t level) {
        return const_cast<std::uint32_t*>(std::as_const(*this).block_of(node, level));
    }

    std::size_t m_;
    std::size_t payload_;
    std::size_t stride0_;
    std::vector<std::uint8_t> levels_;  // per node
    // Takes the levels of the nodes and where each one's blocks above level 0 start.
    void set_levels(std::vector<std::uint8_t> levels);
    // The invariant on levels `lowest` and above; throws "corrupt file: ...".
    void check(std::size_t lowest) const;

    ArrayStore<std::uint32_t, HugePageAllocator<std::uint32_t>> base_;  // level 0: a block per node
    std::vector<std::uint64_t> upper_start_;  // per node: its first block in upper_
    std::vector<std::uint32_t> upper_;        // levels above 0
};

}  // namespace trovix::detail
