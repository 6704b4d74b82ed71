#include "core/index.h"

#include <stdexcept>

#include "core/parallel.h"

namespace trovix {

void Index::add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    if (ids != nullptr)
        throw std::invalid_argument(
            "Index::add_batch: ids require an index created with custom_ids=true");
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t d = dim();
        add({data.data() + i * d, d});
    }
}

std::vector<std::vector<Neighbor>> Index::query_batch(std::span<const float> queries, std::size_t n,
                                                      std::size_t k) const {
    std::vector<std::vector<Neighbor>> result(n);
    const std::size_t d = dim();
    detail::parallel_for(n, [&](std::size_t i) {
        result[i] = query({queries.data() + i * d, d}, k);
    });
    return result;
}

std::vector<std::vector<Neighbor>>
Index::query_batch_filtered(std::span<const float> queries, std::size_t n, std::size_t k,
                            const detail::SlotFilter& filter) const {
    std::vector<std::vector<Neighbor>> result(n);
    const std::size_t d = dim();
    detail::parallel_for(n, [&](std::size_t i) {
        result[i] = query_filtered({queries.data() + i * d, d}, k, filter);
    });
    return result;
}

std::vector<std::vector<Neighbor>> Index::range_query_batch(std::span<const float> queries,
                                                            std::size_t n, float radius) const {
    std::vector<std::vector<Neighbor>> result(n);
    const std::size_t d = dim();
    detail::parallel_for(n, [&](std::size_t i) {
        result[i] = range_query({queries.data() + i * d, d}, radius);
    });
    return result;
}

}  // namespace trovix
