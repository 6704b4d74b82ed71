#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/distance.h"

// How an index compares vectors. Every metric reports a distance where smaller is nearer:
// squared L2; 1 - <q, x> for the inner product; 1 - cos(q, x) for cosine, where the index keeps
// its vectors normalised and normalises each query, so that the distance is 1 - <q, x> again.
namespace trovix {

enum class Metric : std::uint8_t { L2 = 0, InnerProduct = 1, Cosine = 2 };

// "l2", "ip" or "cosine".
const char* metric_name(Metric metric);
// The metric of that name. Throws std::invalid_argument "metric must be 'l2', 'ip' or 'cosine'".
Metric parse_metric(std::string_view name);

// The distance from stored vector x to query q (a query already normalised for cosine).
inline float metric_distance(Metric metric, const float* x, const float* q, std::size_t dim) {
    return metric == Metric::L2 ? l2_distance_avx2(x, q, dim)
                                : 1.0f - inner_product_avx2(x, q, dim);
}

// out[r * nq + j] = metric_distance(metric, row r, q[j], dim) for nq queries (1, 2 or 4) and m rows
// stored one after another, bit for bit, each row read once.
inline void metric_distance_rows(Metric metric, const float* const* q, std::size_t nq,
                                 const float* rows, std::size_t m, std::size_t dim, float* out) {
    if (metric == Metric::L2) {
        l2_distance_rows(q, nq, rows, m, dim, out);
        return;
    }
    inner_product_rows(q, nq, rows, m, dim, out);
    for (std::size_t i = 0; i < nq * m; ++i) out[i] = 1.0f - out[i];
}

// out[j] = metric_distance(metric, rows[j], q, dim) for m rows found by pointer, bit for bit,
// eight or four side by side. A last group of one to three rows is padded with copies of its
// first: a single distance is a chain of dependent additions, so four chains side by side take
// about as long.
inline void metric_distance_gather(Metric metric, const float* q, const float* const* rows,
                                   std::size_t m, std::size_t dim, float* out) {
    const bool l2 = metric == Metric::L2;
    const auto x8 = l2 ? l2_distance_avx2_x8 : inner_product_avx2_x8;
    const auto x4 = l2 ? l2_distance_avx2_x4 : inner_product_avx2_x4;
    std::size_t j = 0;
    for (; j + 8 <= m; j += 8) x8(q, rows + j, dim, out + j);
    for (; j + 4 <= m; j += 4) x4(q, rows + j, dim, out + j);
    if (j < m) {
        const float* tail[4] = {rows[j], rows[j], rows[j], rows[j]};
        for (std::size_t i = j + 1; i < m; ++i) tail[i - j] = rows[i];
        float d[4];
        x4(q, tail, dim, d);
        for (std::size_t i = j; i < m; ++i) out[i] = d[i - j];
    }
    if (metric != Metric::L2)
        for (std::size_t i = 0; i < m; ++i) out[i] = 1.0f - out[i];
}

// x / |x| with the norm summed in double, written to out (which may be x). A zero vector is
// left as zeros and false returned; a vector holding NaN or infinity comes out non-finite.
bool normalize(const float* x, std::size_t dim, float* out);

// The factor that normalises each of n rows, 1 / |x| with the norm summed as normalize() sums
// it. Throws std::invalid_argument "cannot normalise row <i>: its norm is zero" for the first
// zero row.
std::vector<double> row_scales(const float* data, std::size_t n, std::size_t dim);

// x times scale into out: with scale from row_scales, bit for bit what normalize() writes.
void scale_row(const float* x, std::size_t dim, double scale, float* out);

// scale_row for each of n rows, on the worker threads.
void scale_rows(const float* data, const double* scales, std::size_t n, std::size_t dim,
                float* out);

// The n rows normalised for storage under the cosine metric. Throws std::invalid_argument
// "cannot normalise row <i>: its norm is zero" for the first zero row, before anything else.
std::vector<float> normalized_rows(const float* data, std::size_t n, std::size_t dim);

// What an index of this metric searches with for n queries of dim floats: the queries
// themselves, or for cosine normalised copies (all zeros for a zero query, which is then at
// distance 1 from everything).
class MetricQueries {
public:
    MetricQueries(Metric metric, const float* queries, std::size_t n, std::size_t dim);
    const float* data() const { return data_; }

private:
    std::vector<float> normalized_;
    const float* data_;
};

}  // namespace trovix
