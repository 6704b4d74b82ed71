#include "flat/flat_index.h"

#include <algorithm>
#include <cmath>
#include <queue>
#include <stdexcept>
#include <utility>

#include "core/distance.h"
#include "core/serialize.h"
#include "io/file_format.h"

namespace trovix {

FlatIndex::FlatIndex(std::size_t dim, std::size_t capacity, bool custom_ids)
    : dim_(dim), ids_(custom_ids) {
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    data_.reserve(dim * capacity);
}

void FlatIndex::add(std::span<const float> v) {
    ids_.add(1, nullptr);
    data_.insert(data_.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(dim_));
}

void FlatIndex::add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    ids_.add(n, ids);
    data_.insert(data_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n * dim_));
}

std::vector<Neighbor> FlatIndex::query(std::span<const float> q, std::size_t k) const {
    // Max-heap of (distance, slot): the top is the worst candidate kept so far.
    std::priority_queue<std::pair<float, std::size_t>> heap;
    if (k == 0) return {};
    const std::size_t n = ids_.slots_;
    const float* x = data_.data();
    for (std::size_t s = 0; s < n; ++s, x += dim_) {
        if (ids_.deleted_[s]) continue;
        const float d = l2_distance_avx2(x, q.data(), dim_);
        // A vector holding NaN has no distance to rank by; a NaN pair would also break the
        // heap's ordering for every other hit. Such vectors are never returned, as in IVF scans.
        if (std::isnan(d)) continue;
        if (heap.size() < k) {
            heap.emplace(d, s);
        } else if (d < heap.top().first) {
            heap.pop();
            heap.emplace(d, s);
        }
    }
    std::vector<Neighbor> result(heap.size());
    for (std::size_t i = result.size(); i-- > 0;) {
        const auto [d, s] = heap.top();
        result[i] = {ids_.id_of(s), d};
        heap.pop();
    }
    return result;
}

std::size_t FlatIndex::remove(std::span<const std::int64_t> ids) { return ids_.remove(ids, nullptr); }

void FlatIndex::save(std::ostream& out) const {
    detail::write_header(out, detail::IndexKind::Flat);
    detail::write_scalar<std::uint64_t>(out, dim_);
    detail::write_scalar<std::uint64_t>(out, ids_.slots_);
    detail::write_vec(out, data_);
    ids_.save(out);
}

std::unique_ptr<FlatIndex> FlatIndex::load_body(std::istream& in, std::uint32_t version) {
    const auto dim = detail::read_scalar<std::uint64_t>(in);
    const auto n = detail::read_scalar<std::uint64_t>(in);
    if (dim == 0 || n > UINT64_MAX / dim)
        throw std::runtime_error("corrupt file: invalid FlatIndex shape");

    auto index = std::make_unique<FlatIndex>(dim, 0, false);
    index->data_ = detail::read_vec<float>(in, dim * n);
    if (index->data_.size() < dim * n)
        throw std::runtime_error("corrupt file: FlatIndex data length mismatch");
    if (version == 1)
        index->ids_.add(n, nullptr);
    else
        index->ids_ = detail::IdMap::load(in, n);
    return index;
}

}  // namespace trovix
