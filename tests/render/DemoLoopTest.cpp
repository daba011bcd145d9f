#include "DemoLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{

TEST (DemoLoop, NoiseFollowsItsRecurrenceWithTheProductRoundedToADouble)
{
    // Worked by hand: 7 x 1103515245 + 12345 = 7724619060, less 3 x 2^31 = 1282168116.
    render::LoopNoise noise;
    EXPECT_DOUBLE_EQ (noise.next(), 1282168116.0 / 1073741823.0 - 1.0);
    EXPECT_EQ (noise.state, 1282168116u);

    // From here the product exceeds 2^53 and is rounded before the low 31 bits are kept.
    const double product = 1282168116.0 * 1103515245.0 + 12345.0;
    EXPECT_GT (product, 9007199254740992.0);
    noise.next();
    EXPECT_EQ (noise.state, (uint32_t) std::fmod (product, 2147483648.0));

    for (int i = 0; i < 100000; ++i)
    {
        const double v = noise.next();
        ASSERT_GE (v, -1.0);
        ASSERT_LE (v, 2147483647.0 / 1073741823.0 - 1.0);
    }
}

class DemoLoopRates : public testing::TestWithParam<double>
{
};

TEST_P (DemoLoopRates, IsTwoBarsAt104BpmScaledToAPeakOf0_7)
{
    const double rate = GetParam();
    const auto loop = render::makeDrumLoop (rate);
    const auto expected = (size_t) std::lround (8.0 * 60.0 / 104.0 * rate);
    ASSERT_EQ (loop.left.size(), expected);
    ASSERT_EQ (loop.right.size(), expected);

    float peak = 0.0f;
    for (size_t i = 0; i < expected; ++i)
        peak = std::max ({ peak, std::abs (loop.left[i]), std::abs (loop.right[i]) });
    EXPECT_NEAR (peak, 0.7f, 1.0e-6f);

    // The snares and hats are panned, so the two sides differ.
    double difference = 0.0;
    for (size_t i = 0; i < expected; ++i)
        difference += std::abs (loop.left[i] - loop.right[i]);
    EXPECT_GT (difference / (double) expected, 1.0e-3);
}

INSTANTIATE_TEST_SUITE_P (Rates, DemoLoopRates, testing::Values (44100.0, 48000.0, 96000.0));

TEST (DemoLoop, IsTheSameOnEveryRunAndPinnedAtFewSamples)
{
    const auto a = render::makeDrumLoop (48000.0);
    const auto b = render::makeDrumLoop (48000.0);
    EXPECT_EQ (a.left, b.left);
    EXPECT_EQ (a.right, b.right);

    // Checkpoints taken from the page's own copy of the loop (velmora-audio.js at 48 kHz): the two
    // copies must stay the same sound, so these change only when the recipe does.
    struct Pin { size_t at; float left, right; };
    const Pin pins[] = {
        { 0, 0.000777205685f, 0.0112505024f },        // the snare at beat 7.5 carries on into the start
        { 1, -0.0154629881f, -0.0276150312f },
        { 191, -0.329681963f, -0.322161913f },        // the kick's last sample with noise
        { 1000, -0.250533015f, -0.253571153f },
        { 27692, -0.251299530f, -0.229953393f },      // the off-beat hat after the first beat
        { 55385, 0.0588540584f, 0.0580177717f },      // beat 2: kick, hat and the second bass note
        { 110000, 0.0f, 0.0f },                       // the gap before the third bass note
        { 150000, 0.0136594316f, 0.0137619926f },
        { 221537, -0.00273188739f, -0.00245869881f }, // the last sample
    };
    for (const auto& p : pins)
    {
        SCOPED_TRACE (p.at);
        EXPECT_NEAR (a.left[p.at], p.left, 1.0e-6f);
        EXPECT_NEAR (a.right[p.at], p.right, 1.0e-6f);
    }
}

TEST (DemoLoop, DemoRepeatsTheLoopToAboutThirtySeconds)
{
    const auto loop = render::makeDrumLoop (48000.0);
    const auto demo = render::makeDemo (48000.0, 30.0);
    ASSERT_EQ (demo.left.size(), 7 * loop.left.size());   // 4.615 s loops: 6.5 rounds to 7
    for (size_t k = 0; k < 7; ++k)
        ASSERT_TRUE (std::equal (loop.left.begin(), loop.left.end(), demo.left.begin() + (long) (k * loop.left.size())));
    EXPECT_TRUE (std::equal (loop.right.begin(), loop.right.end(), demo.right.end() - (long) loop.right.size()));
}

} // namespace
