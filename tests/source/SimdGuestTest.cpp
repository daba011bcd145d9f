// The measures' choice of level belongs to the plug-in alone. Which targets run is asked of the
// processor, as Highway's own detection would answer; and forcing a level here does not move
// Highway's shared dispatch state, nor does another module forcing that state move the level here.
#include "CrestelCpu.h"
#include "CrestelSimd.h"
#include "HighwayNeighbour.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace crestel;

namespace
{

std::vector<simd::Level> targetsThisProcessorRuns()
{
    std::vector<simd::Level> t;
    for (const auto level : simd::compiled())
        if (level != simd::plain && simd::runs (level))
            t.push_back (level);
    return t;
}

std::vector<std::int64_t> bitsOf (std::int64_t mask)
{
    std::vector<std::int64_t> bits;
    for (; mask != 0; mask &= mask - 1)
        bits.push_back (mask & -mask);
    return bits;
}

// Every target built here is one the detection knows, and it says what Highway's own detection
// says of each on this processor.
TEST (SimdGuest, DetectionAgreesWithHighways)
{
    const std::int64_t highway = neighbour::supported();
    std::string seen;
    for (const auto level : simd::compiled())
    {
        if (level == simd::plain)
            continue;
        EXPECT_NE (level & simd::knownTargets(), 0) << simd::nameOf (level) << " is built but never detected";
        EXPECT_EQ (simd::runs (level), (highway & level) != 0) << simd::nameOf (level);
        seen += std::string (seen.empty() ? "" : " ") + simd::nameOf (level) + (simd::runs (level) ? "" : "(lacking)");
    }
    RecordProperty ("targets", seen);
}

// A forced level stays as forced whatever a neighbour does to Highway's shared choice, and the
// neighbour's dispatch stays where it put it whatever level is forced here.
TEST (SimdGuest, ForcedLevelsDoNotReachEachOther)
{
    std::vector<std::int64_t> theirs;
    for (const auto t : bitsOf (neighbour::compiled() & neighbour::supported()))
        theirs.push_back (t);
    ASSERT_GE (theirs.size(), 2u) << "the neighbour should have two targets to choose between";

    std::vector<simd::Level> ours = targetsThisProcessorRuns();
    ours.push_back (simd::plain);

    for (const auto their : theirs)
    {
        neighbour::holdTo (their);
        ASSERT_EQ (neighbour::target(), their) << "the neighbour's own forcing";

        for (const auto our : ours)
        {
            ASSERT_EQ (simd::use (our), our) << simd::nameOf (our);
            const simd::Kernels* kernels = &simd::kernels();

            // Ours forced: theirs unmoved.
            EXPECT_EQ (neighbour::target(), their) << "after forcing " << simd::nameOf (our);

            // Theirs forced to each of its targets: ours unmoved.
            for (const auto other : theirs)
            {
                neighbour::holdTo (other);
                EXPECT_EQ (simd::active(), our) << "neighbour at " << other;
                EXPECT_EQ (&simd::kernels(), kernels) << "neighbour at " << other;
            }
            neighbour::holdTo (their);
        }
    }
    neighbour::holdTo (0);
    simd::use (simd::widest());
}

} // namespace
