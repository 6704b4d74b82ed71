// Insertion and removal: a new vector takes the next slot and is filed, raw or as the PQ code of
// its residual, in the list of its nearest coarse centroid.

#include <algorithm>
#include <vector>

#include "core/cancel.h"
#include "core/parallel.h"
#include "core/sizes.h"
#include "ivf/ivf_index.h"
#include "quant/kmeans.h"

namespace trovix {

InvertedList& IVFIndex::list_for_append(std::size_t l, std::size_t extra) {
    InvertedList& list = lists_[static_cast<std::uint16_t>(l)];
    detail::reserve_for_append(list.slots, extra);
    if (pq_)
        detail::reserve_for_append(list.codes, extra * pq_->num_subspaces());
    else
        detail::reserve_for_append(list.vectors, extra * dim_);
    return list;
}

void IVFIndex::add(std::span<const float> v) {
    require_trained();
    ids_.check(1, nullptr);
    const std::size_t l = detail::nearest_centroid(v.data(), centroids_.data(), nlist_, dim_);
    const std::size_t s = ids_.slots_;

    std::vector<std::uint8_t> code;
    if (pq_) {
        std::vector<float> residual(dim_);
        const float* c = centroids_.data() + l * dim_;
        for (std::size_t t = 0; t < dim_; ++t) residual[t] = v[t] - c[t];
        code = pq_->encode(residual);
    }

    InvertedList& list = list_for_append(l, 1);
    ids_.add(1, nullptr);
    list.slots.push_back(static_cast<std::uint32_t>(s));
    if (pq_)
        list.codes.insert(list.codes.end(), code.begin(), code.end());
    else
        list.vectors.insert(list.vectors.end(), v.begin(), v.begin() + dim_);
}

void IVFIndex::add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    require_trained();
    const std::size_t first = ids_.slots_;
    ids_.check(n, ids);
    if (n == 0) return;

    std::vector<std::uint32_t> assignment(n);
    detail::assign_nearest(data.data(), n, dim_, centroids_.data(), nlist_, dim_,
                           assignment.data());

    const std::size_t M = pq_ ? pq_->num_subspaces() : 0;
    std::vector<std::uint8_t> codes;
    if (pq_) {
        // Residuals are encoded a chunk at a time, each chunk one work item.
        constexpr std::size_t kChunk = 256;
        codes.resize(n * M);
        detail::parallel_for((n + kChunk - 1) / kChunk, [&](std::size_t chunk) {
            const std::size_t first_row = chunk * kChunk, rows = std::min(kChunk, n - first_row);
            std::vector<float> residuals(rows * dim_);
            for (std::size_t r = 0; r < rows; ++r) {
                const std::size_t i = first_row + r;
                const float* x = data.data() + i * dim_;
                const float* c = centroids_.data() + std::size_t{assignment[i]} * dim_;
                for (std::size_t t = 0; t < dim_; ++t) residuals[r * dim_ + t] = x[t] - c[t];
            }
            pq_->encode_batch(residuals.data(), rows, codes.data() + first_row * M);
        });
    }

    // Everything that can fail on the input has been done; from here on only memory can run
    // out. Lists are sized once per batch before the rows are distributed in input order.
    detail::commit_point();
    std::vector<std::size_t> per_list(nlist_, 0);
    for (const std::uint32_t a : assignment) ++per_list[a];
    for (std::size_t l = 0; l < nlist_; ++l)
        if (per_list[l] != 0) list_for_append(l, per_list[l]);
    ids_.add(n, ids);

    for (std::size_t i = 0; i < n; ++i) {
        InvertedList& list = lists_[static_cast<std::uint16_t>(assignment[i])];
        list.slots.push_back(static_cast<std::uint32_t>(first + i));
        if (pq_) {
            const auto code = codes.begin() + i * M;
            list.codes.insert(list.codes.end(), code, code + M);
        } else {
            const float* x = data.data() + i * dim_;
            list.vectors.insert(list.vectors.end(), x, x + dim_);
        }
    }
}

std::size_t IVFIndex::remove(std::span<const std::int64_t> ids) { return ids_.remove(ids); }

}  // namespace trovix
