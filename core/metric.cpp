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

// x's sum of squares in double, every product exact.
double squared_sum(const float* x, std::size_t dim) {
    double sum = 0.0;
    for (std::size_t t = 0; t < dim; ++t) sum += static_cast<double>(x[t]) * x[t];
    return sum;
}

}  // namespace

bool normalize(const float* x, std::size_t dim, float* out) {
    const double sum = squared_sum(x, dim);
    if (sum == 0.0) {
        for (std::size_t t = 0; t < dim; ++t) out[t] = 0.0f;
        return false;
    }
    scale_row(x, dim, 1.0 / std::sqrt(sum), out);
    return true;
}

std::vector<double> row_scales(const float* data, std::size_t n, std::size_t dim) {
    std::vector<double> scales(n);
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
        double sum[4];
        for (; i < end; i += 4) {
            const std::size_t rows = std::min<std::size_t>(4, end - i);
            const float* x = data + i * dim;
            if (rows == 4) {
                sum[0] = sum[1] = sum[2] = sum[3] = 0.0;
                for (std::size_t t = 0; t < dim; ++t)
                    for (std::size_t j = 0; j < 4; ++j) {
                        const double v = x[j * dim + t];
                        sum[j] += v * v;
                    }
            } else {
                for (std::size_t j = 0; j < rows; ++j) sum[j] = squared_sum(x + j * dim, dim);
            }
            for (std::size_t j = 0; j < rows; ++j) {
                if (sum[j] == 0.0) {
                    first_zero[r] = i + j;
                    return;
                }
                scales[i + j] = 1.0 / std::sqrt(sum[j]);
            }
        }
    });
    std::size_t zero = n;
    for (const std::size_t i : first_zero) zero = std::min(zero, i);
    if (zero != n)
        throw std::invalid_argument("cannot normalise row " + std::to_string(zero) +
                                    ": its norm is zero");
    return scales;
}

void scale_row(const float* x, std::size_t dim, double scale, float* out) {
    for (std::size_t t = 0; t < dim; ++t) out[t] = static_cast<float>(x[t] * scale);
}

void scale_rows(const float* data, const double* scales, std::size_t n, std::size_t dim,
                float* out) {
    constexpr std::size_t kRun = 1024;
    detail::parallel_for((n + kRun - 1) / kRun, [&](std::size_t r) {
        const std::size_t end = std::min(n, (r + 1) * kRun);
        for (std::size_t i = r * kRun; i < end; ++i)
            scale_row(data + i * dim, dim, scales[i], out + i * dim);
    });
}

std::vector<float> normalized_rows(const float* data, std::size_t n, std::size_t dim) {
    const std::vector<double> scales = row_scales(data, n, dim);
    std::vector<float> rows(n * dim);
    scale_rows(data, scales.data(), n, dim, rows.data());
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
