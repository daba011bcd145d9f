// A vector's lanes summed in one fixed order at one Highway target. Re-included per target by
// the kernels' -inl.h files.
#if defined(CRESTEL_SUM_INL_H_) == defined(HWY_TARGET_TOGGLE)
 #ifdef CRESTEL_SUM_INL_H_
  #undef CRESTEL_SUM_INL_H_
 #else
  #define CRESTEL_SUM_INL_H_
 #endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace crestel::simd::HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

// The lanes folded in halves (lane l with lane l + N/2, then l + N/4, ...) down to two, then
// those two added. SumOfLanes leaves its order to the release: Highway 1.0.3 folds eight
// doubles in halves, 1.2 adds neighbouring blocks first, so its readings would differ by release.
template <class D>
HWY_INLINE hn::TFromD<D> SumInHalves (D d, hn::Vec<D> v)
{
#if ! HWY_HAVE_SCALABLE
    if constexpr (hn::MaxLanes (D()) > 2)
    {
        const hn::Half<D> dh;
        return SumInHalves (dh, hn::Add (hn::LowerHalf (dh, v), hn::UpperHalf (dh, v)));
    }
    else
#endif
        return hn::GetLane (hn::SumOfLanes (d, v));
}

} // namespace crestel::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
