#pragma once

#include <cstddef>
#include <cstdint>

namespace trovix::detail {

// Table lookups for n product-quantised codes of M bytes each (code e at codes[e * M]) against
// a table of M rows of K floats:
//
//     out[e] = sum over m = 0 .. M-1 of table[m * K + code_e[m]]
//
// summed in float32 in increasing m from a zero start, so every result is the plain loop's,
// bit for bit, whatever the code length. Every byte of a code must be below K.
void adc_distances(const float* table, std::size_t M, std::size_t K, const std::uint8_t* codes,
                   std::size_t n, float* out);

// The tables ADC looks up, built from a vector y of M sub-spaces of D components against M * K
// centroids given by component (centroid j's component t of sub-space m at
// by_component[(m * D + t) * K + j]). Entry (m, j) is the chain acc = step(y_t, c_t) over the
// sub-space's components t in increasing order from acc = 0, one fused multiply-add each:
//   squared:  (y_t - c_t)^2            |y_m - c|^2
//   inner:    (-2 y_t) c_t              -2 <y_m, c>
//   list:     (2 y_t + c_t) c_t         |c|^2 + 2 <y_m, c>
// Every entry is that plain chain's value, bit for bit, however it is computed.
enum class TableTerm { squared, inner, list };
void adc_tables(TableTerm term, const float* by_component, const float* y, std::size_t M,
                std::size_t K, std::size_t D, float* out);

}  // namespace trovix::detail
