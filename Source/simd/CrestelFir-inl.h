// The FIR kernels at one Highway target: the 128-tap dot product of the single true-peak step and
// the top-band split's 65 taps in symmetric pairs. Re-included per target by CrestelSimd.cpp.
#if defined(CRESTEL_FIR_INL_H_) == defined(HWY_TARGET_TOGGLE)
 #ifdef CRESTEL_FIR_INL_H_
  #undef CRESTEL_FIR_INL_H_
 #else
  #define CRESTEL_FIR_INL_H_
 #endif

#include "CrestelSum-inl.h"

#include <hwy/highway.h>

#include <cstddef>

HWY_BEFORE_NAMESPACE();
namespace crestel::simd::HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

// Four accumulators of a vector of taps each, so that the additions overlap. The sum's order
// follows the width; 128 is a multiple of four vectors at every width Highway has.
inline double Dot128 (const double* HWY_RESTRICT h, const double* HWY_RESTRICT x)
{
#if HWY_MAX_BYTES == 64 && ! HWY_HAVE_SCALABLE
    // Four doubles at a time even where eight fit: measured faster for the single step (39 against
    // 50 ns a sample), whose last load takes in the sample stored just before.
    const hn::CappedTag<double, 4> d;
#else
    const hn::ScalableTag<double> d;
#endif
    const size_t N = hn::Lanes (d);
    auto s0 = hn::Zero (d), s1 = s0, s2 = s0, s3 = s0;
    for (size_t k = 0; k < 128; k += 4 * N)
    {
        s0 = hn::MulAdd (hn::LoadU (d, h + k), hn::LoadU (d, x + k), s0);
        s1 = hn::MulAdd (hn::LoadU (d, h + k + N), hn::LoadU (d, x + k + N), s1);
        s2 = hn::MulAdd (hn::LoadU (d, h + k + 2 * N), hn::LoadU (d, x + k + 2 * N), s2);
        s3 = hn::MulAdd (hn::LoadU (d, h + k + 3 * N), hn::LoadU (d, x + k + 3 * N), s3);
    }
    return SumInHalves (d, hn::Add (hn::Add (s0, s1), hn::Add (s2, s3)));
}

// x[j] + x[64 - j] for a vector of j from j on: the newer half read backwards, reversed in the register.
template <class D>
HWY_INLINE hn::Vec<D> Folded (D d, const double* HWY_RESTRICT x, size_t j)
{
    return hn::Add (hn::LoadU (d, x + j), hn::Reverse (d, hn::LoadU (d, x + 65 - j - hn::Lanes (d))));
}

HWY_INLINE double Pairs65Inline (const double* HWY_RESTRICT h, const double* HWY_RESTRICT x)
{
    const hn::ScalableTag<double> d;
    const size_t N = hn::Lanes (d);
    auto s0 = hn::Zero (d), s1 = s0;
    size_t j = 0;
    for (; j + 2 * N <= 32; j += 2 * N)
    {
        s0 = hn::MulAdd (hn::LoadU (d, h + j), Folded (d, x, j), s0);
        s1 = hn::MulAdd (hn::LoadU (d, h + j + N), Folded (d, x, j + N), s1);
    }
    // Only a vector of 32 doubles (2048-bit SVE) gets here.
    for (; j + N <= 32; j += N)
        s0 = hn::MulAdd (hn::LoadU (d, h + j), Folded (d, x, j), s0);
    return h[32] * x[32] + SumInHalves (d, hn::Add (s0, s1));
}

inline double Pairs65 (const double* HWY_RESTRICT h, const double* HWY_RESTRICT x)
{
    return Pairs65Inline (h, x);
}

// A stretch of outputs in one call, the kernel inlined into the loop.
inline void Bands65 (const double* HWY_RESTRICT h, const double* HWY_RESTRICT x, int n, double* HWY_RESTRICT out)
{
    for (int i = 0; i < n; ++i)
        out[i] = Pairs65Inline (h, x + i);
}

} // namespace crestel::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
