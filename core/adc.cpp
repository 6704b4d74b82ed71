#include "core/adc.h"

namespace trovix::detail {

namespace {

// Four entries are summed side by side, each in its own accumulator and in increasing m; the
// code length is a template argument for the common shapes so the inner loop unrolls.
template <std::size_t M>
void adc_distances_fixed(const float* table, std::size_t K, const std::uint8_t* codes,
                         std::size_t n, float* out) {
    std::size_t e = 0;
    for (; e + 4 <= n; e += 4) {
        const std::uint8_t* c = codes + e * M;
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        for (std::size_t m = 0; m < M; ++m) {
            const float* t = table + m * K;
            s0 += t[c[m]];
            s1 += t[c[M + m]];
            s2 += t[c[2 * M + m]];
            s3 += t[c[3 * M + m]];
        }
        out[e] = s0;
        out[e + 1] = s1;
        out[e + 2] = s2;
        out[e + 3] = s3;
    }
    for (; e < n; ++e) {
        const std::uint8_t* c = codes + e * M;
        float s = 0.0f;
        for (std::size_t m = 0; m < M; ++m) s += table[m * K + c[m]];
        out[e] = s;
    }
}

}  // namespace

void adc_distances(const float* table, std::size_t M, std::size_t K, const std::uint8_t* codes,
                   std::size_t n, float* out) {
    switch (M) {
        case 8: return adc_distances_fixed<8>(table, K, codes, n, out);
        case 12: return adc_distances_fixed<12>(table, K, codes, n, out);
        case 16: return adc_distances_fixed<16>(table, K, codes, n, out);
        case 24: return adc_distances_fixed<24>(table, K, codes, n, out);
        case 32: return adc_distances_fixed<32>(table, K, codes, n, out);
        case 48: return adc_distances_fixed<48>(table, K, codes, n, out);
        case 64: return adc_distances_fixed<64>(table, K, codes, n, out);
        case 96: return adc_distances_fixed<96>(table, K, codes, n, out);
        default: break;
    }
    for (std::size_t e = 0; e < n; ++e) {
        const std::uint8_t* c = codes + e * M;
        float s = 0.0f;
        for (std::size_t m = 0; m < M; ++m) s += table[m * K + c[m]];
        out[e] = s;
    }
}

}  // namespace trovix::detail
