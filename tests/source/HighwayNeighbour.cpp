// Another user of Highway's shared library in the same process, as another plug-in in a host
// would be: its code is dispatched through libhwy.so's global choice of target, which it can force
// as Highway's tests do.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "HighwayNeighbour.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "HighwayNeighbour.h"

HWY_BEFORE_NAMESPACE();
namespace neighbour::HWY_NAMESPACE
{
std::int64_t Target()
{
    return HWY_TARGET;
}
} // namespace neighbour::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace neighbour
{
HWY_EXPORT (Target);

std::int64_t target()
{
    return HWY_DYNAMIC_DISPATCH (Target)();
}

std::int64_t compiled()
{
    return HWY_TARGETS;
}

void holdTo (std::int64_t t)
{
    hwy::SetSupportedTargetsForTest (t);
    hwy::GetChosenTarget().Update (hwy::SupportedTargets());
}

std::int64_t supported()
{
    return hwy::SupportedTargets();
}
} // namespace neighbour
#endif
