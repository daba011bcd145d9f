// The K-weighting at one Highway target, both channels side by side (left in lane 0): the plain
// level's operations two at a time. Re-included per target by CrestelSimd.cpp.
#if defined(CRESTEL_WEIGHTING_INL_H_) == defined(HWY_TARGET_TOGGLE)
 #ifdef CRESTEL_WEIGHTING_INL_H_
  #undef CRESTEL_WEIGHTING_INL_H_
 #else
  #define CRESTEL_WEIGHTING_INL_H_
 #endif

#include "CrestelSimd.h"

#include <hwy/highway.h>

// Runs a stereo block through two cascaded second-order filters and adds both channels' squared
// output to a running power. The filter memory is loaded from the Weighting, kept in vectors
// during the loop and written back afterwards, so the next block continues where this one stopped.
HWY_BEFORE_NAMESPACE();
namespace crestel::simd::HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

// Adds to `power` without clearing it; with n = 0 both it and the filter state keep their values.
inline void Weigh (Weighting& w, const float* HWY_RESTRICT left, const float* HWY_RESTRICT right, int n, double& power)
{
    // Two lanes on every target: the recursion needs the previous sample's state, so wider vectors
    // could not take successive samples together.
    const hn::FixedTag<double, 2> d;
    const auto b0 = hn::Set (d, w.sb0), b1 = hn::Set (d, w.sb1), b2 = hn::Set (d, w.sb2);
    const auto a1 = hn::Set (d, w.sa1), a2 = hn::Set (d, w.sa2);
    const auto c1 = hn::Set (d, w.ha1), c2 = hn::Set (d, w.ha2), minusTwo = hn::Set (d, -2.0);
    const auto both = [d] (double l, double r) { return hn::InterleaveLower (d, hn::Set (d, l), hn::Set (d, r)); };
    auto s0 = both (w.zs[0][0], w.zs[1][0]), s1 = both (w.zs[0][1], w.zs[1][1]);
    auto h0 = both (w.zh[0][0], w.zh[1][0]), h1 = both (w.zh[0][1], w.zh[1][1]);
    double ss = power;

    for (int i = 0; i < n; ++i)
    {
        // Transposed direct form II: shelf, then high pass with feed-forward 1, -2, 1.
        const auto x = both (left[i], right[i]);
        const auto u = hn::MulAdd (b0, x, s0);
        // NegMulAdd (a, b, c) is c - a * b. This must read the old s1 before the next line
        // replaces it.
        s0 = hn::Add (hn::NegMulAdd (a1, u, hn::Mul (b1, x)), s1);
        s1 = hn::NegMulAdd (a2, u, hn::Mul (b2, x));

        const auto y = hn::Add (u, h0);
        // From zero state, u = 1 gives y = 1, h0 = -2 - c1 and h1 = 1 - c2.
        h0 = hn::Add (hn::NegMulAdd (c1, y, hn::Mul (minusTwo, u)), h1);
        h1 = hn::NegMulAdd (c2, y, u);

        const auto yy = hn::Mul (y, y);
        // Lanes (3, 4) add 9 + 16 = 25: both channels weigh equally.
        ss += hn::GetLane (hn::SumOfLanes (d, yy));
    }

    power = ss;
    // Store needs aligned addresses; each row is 16 bytes, so every row stays aligned.
    HWY_ALIGN double lanes[4][2];
    hn::Store (s0, d, lanes[0]);
    hn::Store (s1, d, lanes[1]);
    hn::Store (h0, d, lanes[2]);
    hn::Store (h1, d, lanes[3]);
    for (int ch = 0; ch < 2; ++ch)
    {
        w.zs[ch][0] = lanes[0][ch];
        w.zs[ch][1] = lanes[1][ch];
        w.zh[ch][0] = lanes[2][ch];
        w.zh[ch][1] = lanes[3][ch];
    }
}

} // namespace crestel::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
