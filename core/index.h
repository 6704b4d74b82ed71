#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <shared_mutex>
#include <span>
#include <vector>

namespace trovix {

// One search hit.
struct Neighbor {
    std::int64_t id;  // the slot number, or the caller's id on an index with custom ids
    float distance;   // squared L2, exact or approximated by the index kind
};

// The interface of every index kind.
//
// Every added vector takes the next slot (0, 1, 2, ...); slots are never reused, deleting only
// marks them. slots() counts vectors ever added, size() the live ones. Vector lengths are not
// checked here: callers pass dim() floats per vector.
//
// Const operations may run concurrently with each other; add, add_batch and remove need
// exclusive access. The core never locks mutex_: the Python layer does, for every call.
class Index {
public:
    Index() = default;
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;
    virtual ~Index() = default;

    // Appends one vector; refused on an index created with custom ids.
    virtual void add(std::span<const float> v) = 0;

    // Appends n vectors stored back to back; ids is null or points to n caller ids. The whole
    // batch is validated before anything changes.
    virtual void add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids);

    // At most k live vectors in ascending distance.
    virtual std::vector<Neighbor> query(std::span<const float> q, std::size_t k) const = 0;

    // Exactly n lists, list i equal to query(row i, k); lists are not padded to k.
    virtual std::vector<std::vector<Neighbor>> query_batch(std::span<const float> queries,
                                                           std::size_t n, std::size_t k) const;

    // Marks these ids deleted; ids not present are skipped. Returns how many were deleted.
    virtual std::size_t remove(std::span<const std::int64_t> ids) = 0;

    // Writes the complete file image (header and body); never flushes or checks the stream.
    virtual void save(std::ostream& out) const = 0;

    virtual std::size_t slots() const = 0;
    virtual bool custom_ids() const = 0;
    virtual std::size_t size() const = 0;
    virtual std::size_t dim() const = 0;

    // Reader/writer lock of this object, taken only by the Python layer.
    mutable std::shared_mutex mutex_;
    // True while a RefineIndex uses this index as its base.
    std::atomic<bool> wrapped_{false};
};

}  // namespace trovix
