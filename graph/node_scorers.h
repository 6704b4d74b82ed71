#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/metric.h"
#include "core/prefetch.h"
#include "core/sq_distance.h"
#include "graph/graph_links.h"

// How a graph search scores the nodes it meets: by the exact kernel against their vectors, or
// approximately by their codes (which sit beside their links). Both offer prefetch(node), to
// start fetching what score() will read, and score(nodes, n, out).
namespace trovix::detail {

class ExactScorer {
public:
    ExactScorer(Metric metric, const float* q, const float* data, std::size_t dim,
                std::vector<const float*>& rows)
        : metric_(metric), q_(q), data_(data), dim_(dim), rows_(rows) {}

    void prefetch(std::uint32_t node) const {
        prefetch_bytes(data_ + node * dim_, dim_ * sizeof(float));
    }
    // Four at a time, each equal to metric_distance of the node's vector.
    void score(const std::uint32_t* nodes, std::size_t n, float* out) const {
        if (rows_.size() < n) rows_.resize(n);
        for (std::size_t i = 0; i < n; ++i) rows_[i] = data_ + nodes[i] * dim_;
        metric_distance_gather(metric_, q_, rows_.data(), n, dim_, out);
    }

private:
    Metric metric_;
    const float* q_;
    const float* data_;
    std::size_t dim_;
    std::vector<const float*>& rows_;
};

// A node's payload: its code, then the radius and the norm that bound its vector (floats).
class CodedScorer {
public:
    CodedScorer(const CodedQuery& query, const GraphLinks& links, std::size_t code_bytes)
        : query_(query), links_(links), code_bytes_(code_bytes) {}

    void prefetch(std::uint32_t node) const { prefetch_bytes(links_.payload(node), code_bytes_); }
    void score(const std::uint32_t* nodes, std::size_t n, float* out) const {
        for (std::size_t i = 0; i < n; ++i) out[i] = query_.approximate(links_.payload(nodes[i]));
    }
    float radius(std::uint32_t node) const { return read_float(node, 0); }
    float norm(std::uint32_t node) const { return read_float(node, 1); }

private:
    float read_float(std::uint32_t node, std::size_t which) const {
        float value;
        std::memcpy(&value, links_.payload(node) + code_bytes_ + which * sizeof(float),
                    sizeof(float));
        return value;
    }

    const CodedQuery& query_;
    const GraphLinks& links_;
    std::size_t code_bytes_;
};

}  // namespace trovix::detail
