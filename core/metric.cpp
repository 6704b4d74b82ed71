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

namespace {

// x scaled by 1 / sqrt(sum) into out, sum being x's sum of squares; false (and zeros) for a zero
// sum.
bool scale_by(const float* x, std::size_t dim, double sum, float* out) {
    if (sum == 0.0) {
        for (std::size_t t = 0; t < dim; ++t) out[t] = 0.0f;
        return false;
    }
    const double scale = 1.0 / std::sqrt(sum);
    for (std::size_t t = 0; t < dim; ++t) out[t] = static_cast<float>(x[t] * scale);
    return true;
}

}  // namespace

bool normalize(const float* x, std::size_t dim, float* out) {
    double sum = 0.0;
    for (std::size_t t = 0; t < dim; ++t) sum += static_cast<double>(x[t]) * x[t];
    return scale_by(x, dim, sum, out);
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
        std::size_t i = r * kRun;
        // Four rows at a time: each row's sum of squares is the same chain of additions as in
        // normalize() (every product exact in double), four chains side by side so that one
        // addition need not wait for the last.
        for (; i + 4 <= end; i += 4) {
            const float* x = data + i * dim;
            double sum[4] = {0.0, 0.0, 0.0, 0.0};
            for (std::size_t t = 0; t < dim; ++t)
                for (std::size_t j = 0; j < 4; ++j) {
                    const double v = x[j * dim + t];
                    sum[j] += v * v;
                }
            for (std::size_t j = 0; j < 4; ++j)
                if (!scale_by(x + j * dim, dim, sum[j], rows.data() + (i + j) * dim)) {
                    first_zero[r] = i + j;
                    return;
                }
        }
        for (; i < end; ++i)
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
