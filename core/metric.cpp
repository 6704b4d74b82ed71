#include "core/metric.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/parallel.h"

namespace trovix {

const char* metric_name(Metric metric) {
    switch (metric) {
        case Metric::L2: return "l2";
        case Metric::InnerProduct: return "ip";
        case Metric::Cosine: return "cosine";
    }
    return "l2";
}

Metric parse_metric(std::string_view name) {
    if (name == "l2") return Metric::L2;
    if (name == "ip") return Metric::InnerProduct;
    if (name == "cosine") return Metric::Cosine;
    throw std::invalid_argument("metric must be 'l2', 'ip' or 'cosine'");
}

bool normalize(const float* x, std::size_t dim, float* out) {
    double sum = 0.0;
    for (std::size_t t = 0; t < dim; ++t) sum += static_cast<double>(x[t]) * x[t];
    if (sum == 0.0) {
        for (std::size_t t = 0; t < dim; ++t) out[t] = 0.0f;
        return false;
    }
    const double scale = 1.0 / std::sqrt(sum);
    for (std::size_t t = 0; t < dim; ++t) out[t] = static_cast<float>(x[t] * scale);
    return true;
}

std::vector<float> normalized_rows(const float* data, std::size_t n, std::size_t dim) {
    std::vector<float> rows(n * dim);
    // Runs of rows on several threads, each noting its first zero row; the first of all is the
    // one reported.
    constexpr std::size_t kRun = 1024;
    const std::size_t runs = (n + kRun - 1) / kRun;
    std::vector<std::size_t> first_zero(runs, n);
    detail::parallel_for(runs, [&](std::size_t r) {
        const std::size_t end = std::min(n, (r + 1) * kRun);
        for (std::size_t i = r * kRun; i < end; ++i)
            if (!normalize(data + i * dim, dim, rows.data() + i * dim)) {
                first_zero[r] = i;
                return;
            }
    });
    std::size_t zero = n;
    for (const std::size_t i : first_zero) zero = std::min(zero, i);
    if (zero != n)
        throw std::invalid_argument("cannot normalise row " + std::to_string(zero) +
                                    ": its norm is zero");
    return rows;
}

MetricQueries::MetricQueries(Metric metric, const float* queries, std::size_t n, std::size_t dim)
    : data_(queries) {
    if (metric != Metric::Cosine) return;
    normalized_.resize(n * dim);
    for (std::size_t i = 0; i < n; ++i)
        normalize(queries + i * dim, dim, normalized_.data() + i * dim);
    data_ = normalized_.data();
}

}  // namespace trovix
