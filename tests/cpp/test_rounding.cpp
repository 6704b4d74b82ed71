// The rounding-error terms the certified screens rest on, against exact arithmetic: a smaller
// unit roundoff, a gamma off by a term, or a rounding helper that lands on the wrong side of its
// argument would let a screen drop a true neighbour without any search test noticing.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/rounding.h"

namespace trovix {
namespace {

constexpr float kMax = std::numeric_limits<float>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Doubles on both sides of every kind of float: exact floats, values between two floats and at
// their midpoints, subnormals, the largest float and what lies past it, infinities, NaN, and
// random values over the whole exponent range.
std::vector<double> probes() {
    std::vector<double> v = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             1 + 0x1p-30,
                             1 - 0x1p-30,
                             1 + 0x1p-24,
                             0x1p-149,
                             0x1p-150,
                             -0x1p-150,
                             0x1p-126,
                             0x1p-127 + 0x1p-160,
                             0.1,
                             -0.1,
                             1e-45,
                             kMax,
                             -kMax,
                             kMax * (1 + 0x1p-30),
                             -kMax * (1 + 0x1p-30),
                             2.0 * kMax,
                             -2.0 * kMax,
                             kInf,
                             -kInf,
                             kNaN};
    std::mt19937_64 gen(7);
    for (int i = 0; i < 20000; ++i) {
        // Any finite double of magnitude below 2^130: sign, exponent and mantissa at random.
        const double mantissa = std::ldexp(static_cast<double>(gen() >> 11), -53);
        const int exponent = static_cast<int>(gen() % 290) - 160;
        v.push_back((gen() & 1 ? -1 : 1) * std::ldexp(1 + mantissa, exponent));
    }
    return v;
}

TEST(RoundingTerms, UnitRoundoffAndGammaAreTheExactRationals) {
    // u is half the gap between 1 and the next float.
    EXPECT_EQ(detail::kUnit, (static_cast<double>(std::nextafter(1.0f, 2.0f)) - 1.0) / 2);
    // g(m) = m u / (1 - m u) = m / (2^24 - m): both integers are doubles exactly, so the one
    // correctly rounded division is the value.
    for (const std::uint32_t m :
         {0u, 1u, 2u, 3u, 7u, 8u, 16u, 24u, 40u, 136u, 1000u, 65536u, (1u << 23) - 1, 1u << 23}) {
        SCOPED_TRACE(m);
        EXPECT_EQ(detail::gamma(m), static_cast<double>(m) / static_cast<double>((1u << 24) - m));
    }
}

TEST(RoundingTerms, RoundUpAndDownGiveTheNearestFloatOnTheirSide) {
    for (const double v : probes()) {
        SCOPED_TRACE(testing::Message() << std::hexfloat << v);
        const float up = detail::round_up(v), down = detail::round_down(v);
        // Comparisons between a float and a double are exact.
        if (std::isnan(v)) {
            EXPECT_EQ(up, kInf);
            EXPECT_EQ(down, -kInf);
            continue;
        }
        // From the largest float outwards the helpers answer with the infinity on their side
        // (round_down keeps the largest float below an overflowing value): looser there than
        // the nearest float, never on the wrong side.
        if (v >= kMax) {
            EXPECT_EQ(up, kInf);
        } else {
            EXPECT_GE(static_cast<double>(up), v);
            if (up != -kInf) {
                EXPECT_LT(static_cast<double>(std::nextafter(up, -kInf)), v);
            }
        }
        if (v <= -kMax) {
            EXPECT_EQ(down, -kInf);
        } else if (v > kMax) {
            EXPECT_EQ(down, kMax);
        } else {
            EXPECT_LE(static_cast<double>(down), v);
            EXPECT_GT(static_cast<double>(std::nextafter(down, kInf)), v);
        }
    }
}

}  // namespace
}  // namespace trovix
