// 4-bit fast-scan kernels and the bound that lets a search skip codes without changing its
// answer.
//
// The bound. Let T be the float table, min_m the smallest entry of row m, s the power of two of
// the quantisation and q(m, j) the bytes. For a code c write err_m = T(m, c_m) - min_m
// - q(m, c_m) / s, so that the real sum R = sum_m T(m, c_m) = sum_m min_m + Q / s + sum_m err_m,
// Q the code's byte sum, and |sum_m err_m| <= E = sum_m max_j |err(m, j)|. Float ADC adds the M
// entries one after another from zero, so its value S lies within g(M - 1) sum_m |T(m, c_m)|
// <= g(M) A of R, A = sum_m max_j |T(m, j)|. Hence
//     S >= sum_m min_m + Q / s - E - g(M) A,
// and a code can have S <= threshold only if Q <= s (threshold - sum_m min_m + E + g(M) A).
//
// Every quantity of the bound is computed in double from float data. The differences
// T - min_m and the errors err are formed with a relative rounding of 2^-53 each and q / s is
// exact (s is a power of two), so the measured E falls short of the true one by at most about
// 2^-50 (A + sum_m |min_m|) (1 / s is below 2 A / 255 by the choice of s); sums of M doubles
// round by at most M 2^-53 of their magnitudes. Both are covered by pushing E and the limit
// outward by (M + 8) 2^-46 of the magnitudes involved, far more than they need.

#include "core/fast_scan.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/rounding.h"

namespace trovix::detail {

namespace {

constexpr std::size_t kRow = 16;  // entries of a sub-space's table: the 16 values of 4 bits
constexpr std::uint16_t kMaxSum = 65535;

// Where code i sits among a pair's 32 bytes.
inline std::size_t pos(std::size_t i) { return 16 * (i / 16) + 2 * (i % 8) + (i % 16) / 8; }

inline unsigned sub_code(const std::uint8_t* block, std::size_t m, std::size_t i) {
    const std::uint8_t byte = block[32 * (m / 2) + pos(i)];
    return m % 2 == 0 ? byte & 15u : byte >> 4;
}

double relative_slack(std::size_t M) { return static_cast<double>(M + 8) * 0x1p-46; }

// The 16-bit sums of a block: codes 0-7 and 16-23 in the lanes of `low`, 8-15 and 24-31 in
// those of `high` (each 128-bit half in order).
inline void sums_avx2(const std::uint8_t* block, const std::uint8_t* lut, std::size_t M,
                      __m256i& low, __m256i& high) {
    const __m256i nibble = _mm256_set1_epi8(15);
    const __m256i low_byte = _mm256_set1_epi16(255);
    low = _mm256_setzero_si256();
    high = _mm256_setzero_si256();
    const std::size_t pairs = (M + 1) / 2;
    for (std::size_t p = 0; p < pairs; ++p) {
        const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * p));
        const __m256i even_table = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(lut + 32 * p)));
        const __m256i odd_table = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(lut + 32 * p + kRow)));
        // One shuffle looks up sub-space 2p for all 32 codes, one more sub-space 2p + 1.
        const __m256i even = _mm256_shuffle_epi8(even_table, _mm256_and_si256(codes, nibble));
        const __m256i odd =
            _mm256_shuffle_epi8(odd_table, _mm256_and_si256(_mm256_srli_epi16(codes, 4), nibble));
        // Widened to 16 bits: the low byte of each word belongs to one code, the high to another.
        low = _mm256_add_epi16(low, _mm256_and_si256(even, low_byte));
        high = _mm256_add_epi16(high, _mm256_srli_epi16(even, 8));
        low = _mm256_add_epi16(low, _mm256_and_si256(odd, low_byte));
        high = _mm256_add_epi16(high, _mm256_srli_epi16(odd, 8));
    }
}

}  // namespace

void fast_scan_put(std::uint8_t* block, std::size_t M, std::size_t i, const std::uint8_t* code) {
    for (std::size_t m = 0; m < M; ++m) {
        std::uint8_t& byte = block[32 * (m / 2) + pos(i)];
        const unsigned shift = m % 2 == 0 ? 0 : 4;
        byte = static_cast<std::uint8_t>((byte & ~(15u << shift)) | ((code[m] & 15u) << shift));
    }
}

void fast_scan_get(const std::uint8_t* block, std::size_t M, std::size_t i, std::uint8_t* code) {
    for (std::size_t m = 0; m < M; ++m) code[m] = static_cast<std::uint8_t>(sub_code(block, m, i));
}

float fast_scan_distance(const float* table, std::size_t M, const std::uint8_t* block,
                         std::size_t i) {
    float total = 0.0f;
    for (std::size_t m = 0; m < M; ++m) total += table[m * kRow + sub_code(block, m, i)];
    return total;
}

void fast_scan_sums(const std::uint8_t* block, const std::uint8_t* lut, std::size_t M,
                    std::uint16_t out[32]) {
    __m256i low, high;
    sums_avx2(block, lut, M, low, high);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16),
                        _mm256_permute2x128_si256(low, high, 0x31));
}

std::uint32_t fast_scan_select(const std::uint8_t* block, const std::uint8_t* lut, std::size_t M,
                               std::uint16_t limit) {
    __m256i low, high;
    sums_avx2(block, lut, M, low, high);
    const __m256i bound = _mm256_set1_epi16(static_cast<short>(limit));
    // Unsigned a <= limit exactly when min(a, limit) == a.
    const __m256i low_in = _mm256_cmpeq_epi16(_mm256_min_epu16(low, bound), low);
    const __m256i high_in = _mm256_cmpeq_epi16(_mm256_min_epu16(high, bound), high);
    // Packed per 128-bit half: codes 0-7, 8-15 | 16-23, 24-31, one byte each.
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(low_in, high_in)));
}

void fast_scan_sums_scalar(const std::uint8_t* block, const std::uint8_t* lut, std::size_t M,
                           std::uint16_t out[32]) {
    for (std::size_t i = 0; i < kFastScanBlock; ++i) {
        unsigned total = 0;
        for (std::size_t m = 0; m < M; ++m) total += lut[m * kRow + sub_code(block, m, i)];
        out[i] = static_cast<std::uint16_t>(total);
    }
}

std::uint32_t fast_scan_select_scalar(const std::uint8_t* block, const std::uint8_t* lut,
                                      std::size_t M, std::uint16_t limit) {
    std::uint16_t sums[32];
    fast_scan_sums_scalar(block, lut, M, sums);
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < kFastScanBlock; ++i)
        if (sums[i] <= limit) mask |= std::uint32_t{1} << i;
    return mask;
}

void FastScanTable::set(const float* table, std::size_t M) {
    const std::size_t rows = 2 * ((M + 1) / 2);
    lut_.assign(rows * kRow, 0);
    usable_ = false;
    // Each row's largest byte may round up by one: the 16-bit budget must leave room for that.
    if (M >= kMaxSum) return;

    double base = 0, abs_base = 0, largest = 0, widest = 0, total_width = 0;
    for (std::size_t m = 0; m < M; ++m) {
        const float* row = table + m * kRow;
        float lo = row[0], hi = row[0];
        for (std::size_t j = 0; j < kRow; ++j) {
            if (!std::isfinite(row[j])) return;
            lo = std::min(lo, row[j]);
            hi = std::max(hi, row[j]);
        }
        const double width = static_cast<double>(hi) - lo;
        base += lo;
        abs_base += std::fabs(lo);
        largest += std::max(std::fabs(lo), std::fabs(hi));
        widest = std::max(widest, width);
        total_width += width;
    }

    // The largest power of two with every byte <= 255 and every sum <= 65535.
    double scale = 1;
    if (widest > 0) {
        const double cap =
            std::min(255.0 / widest, (static_cast<double>(kMaxSum) - M) / total_width);
        int exponent;
        std::frexp(cap, &exponent);  // cap = f 2^exponent, f in [0.5, 1)
        scale = std::ldexp(1.0, exponent - 1);
    }

    double error = 0;
    for (std::size_t m = 0; m < M; ++m) {
        const float* row = table + m * kRow;
        const float lo = *std::min_element(row, row + kRow);
        double row_error = 0;
        for (std::size_t j = 0; j < kRow; ++j) {
            const double offset = static_cast<double>(row[j]) - lo;
            const double q = std::clamp(std::nearbyint(offset * scale), 0.0, 255.0);
            lut_[m * kRow + j] = static_cast<std::uint8_t>(q);
            row_error = std::max(row_error, std::fabs(offset - q / scale));
        }
        error += row_error;
    }
    const double slack = relative_slack(M);
    error = error * (1 + slack) + slack * (largest + abs_base);

    subspaces_ = M;
    scale_ = scale;
    base_ = base;
    margin_ = (error + gamma(M) * largest) * (1 + slack);
    spread_ = std::fabs(base) + abs_base + margin_;
    usable_ = true;
}

int FastScanTable::limit(float threshold) const {
    if (std::isnan(threshold)) return -1;
    if (!usable_ || threshold == std::numeric_limits<float>::infinity()) return kMaxSum;
    const double t = threshold;
    double reach = t - base_ + margin_;
    reach += (std::fabs(t) + spread_) * relative_slack(subspaces_);
    const double sum = reach * scale_;
    if (sum < 0) return -1;
    if (sum >= kMaxSum) return kMaxSum;
    return static_cast<int>(std::floor(sum));
}

}  // namespace trovix::detail
