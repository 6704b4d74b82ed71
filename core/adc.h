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

}  // namespace trovix::detail
