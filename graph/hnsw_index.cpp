#include "graph/hnsw_index.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/metric.h"

namespace trovix {

namespace {

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

HNSWIndex::HNSWIndex(std::size_t dim, std::size_t m, std::size_t ef_construction, bool custom_ids,
                     Metric metric, std::uint64_t seed, NoReserve)
    : dim_(dim),
      metric_(metric),
      ef_construction_(ef_construction),
      seed_(seed),
      links_(m),
      ids_(custom_ids) {
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    if (m < 2 || m > kMaxM) throw std::invalid_argument("M must be in [2, 2048]");
    if (ef_construction == 0) throw std::invalid_argument("ef_construction must be >= 1");
}

HNSWIndex::HNSWIndex(std::size_t dim, std::size_t m, std::size_t ef_construction, bool custom_ids,
                     Metric metric, std::uint64_t seed)
    : HNSWIndex(dim, m, ef_construction, custom_ids, metric, seed, NoReserve{}) {}

void HNSWIndex::set_ef(std::size_t ef) {
    if (ef == 0) throw std::invalid_argument("ef must be >= 1");
    ef_ = ef;
}

float HNSWIndex::distance(const float* q, std::uint32_t node) const {
    return metric_distance(metric_, vector(node), q, dim_);
}

// Level l with probability (1 - 1/M) / M^l: -ln(u) / ln(M) for u uniform in (0, 1], from a hash
// of the seed and the slot, so that a node's level does not depend on how it was added.
std::uint8_t HNSWIndex::draw_level(std::size_t slot) const {
    const std::uint64_t h = mix(seed_ ^ mix(slot));
    const double u = static_cast<double>((h >> 11) + 1) * 0x1.0p-53;
    const double level = -std::log(u) / std::log(static_cast<double>(m()));
    return static_cast<std::uint8_t>(
        std::min(std::floor(level), static_cast<double>(detail::GraphLinks::kMaxLevel)));
}

void HNSWIndex::reconstruct(std::span<const std::int64_t> ids, float* out) const {
    const std::vector<std::size_t> slots = ids_.slots_of(ids);
    for (std::size_t i = 0; i < slots.size(); ++i)
        std::copy_n(vector(static_cast<std::uint32_t>(slots[i])), dim_, out + i * dim_);
}

std::size_t HNSWIndex::bytes_held() const {
    return data_.capacity() * sizeof(float) + links_.memory_bytes() +
           pending_.capacity() * sizeof(std::uint32_t) + ids_.memory_bytes();
}

}  // namespace trovix
