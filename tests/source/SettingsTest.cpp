/*
 * Pins the limiter's parameter list, its style table and the helpers that turn settings into
 * working quantities. The expected values are literals, so a changed default, range, order or
 * rounding fails here. The tests share no state and may run in any order.
 */
#include "CrestelSettings.h"

#include <gtest/gtest.h>

namespace
{

TEST (LimiterSettings, ListOrderKindsRangesAndDefaults)
{
    const auto list = fxp::list();
    // An assertion rather than an expectation, because the loop below indexes both tables together
    // and a longer list would read past the rows.
    ASSERT_EQ (list.size(), 11u);

    struct Row { const char* id; const char* name; int kind; float min, max, def; const char* unit; int mapping; };
    const Row rows[] = {
        { "gain", "GAIN", 0, 0, 24, 6, "dB", 4 },
        { "ceiling", "CEILING", 0, -12, 0, -1, "dB", 4 },
        { "look", "LOOKAHEAD", 0, 0.1f, 10, 1.5f, "ms", 3 },
        { "attack", "ATTACK", 0, 0, 100, 100, "%", 1 },
        { "release", "RELEASE", 0, 1, 1000, 150, "ms", 3 },
        { "link", "STEREO LINK", 0, 0, 100, 100, "%", 1 },
        { "out", "OUTPUT", 0, -24, 0, 0, "dB", 4 },
        { "style", "Style", 1, 0, 4, 0, "", 1 },
        { "auto", "Auto release", 2, 0, 1, 1, "", 1 },
        { "tp", "True peak", 2, 0, 1, 1, "", 1 },
        { "bypass", "Bypass", 2, 0, 1, 0, "", 1 },
    };
    for (size_t i = 0; i < list.size(); ++i)
    {
        const auto& p = list[i];
        const auto& r = rows[i];
        EXPECT_EQ (p.id, r.id);
        EXPECT_EQ (p.name, r.name);
        EXPECT_EQ (p.kind, r.kind) << r.id;
        EXPECT_FLOAT_EQ (p.min, r.min) << r.id;
        EXPECT_FLOAT_EQ (p.max, r.max) << r.id;
        EXPECT_FLOAT_EQ (p.def, r.def) << r.id;
        EXPECT_EQ (p.unit, r.unit) << r.id;
        EXPECT_EQ (p.mapping(), r.mapping) << r.id;
        if (p.kind != 1)
        {
            EXPECT_TRUE (p.choices.isEmpty()) << r.id;
        }
        if (p.kind != 0)
        {
            EXPECT_EQ (p.curve, 0) << r.id;
        }
    }
    EXPECT_EQ (list[7].choices, juce::StringArray ({ "Transparent", "Punch", "Loud", "Smooth", "Vintage" }));
    EXPECT_EQ (list[2].mapping(), 3);
    EXPECT_TRUE (bw::params::hasCurvedRange (list[2]));   // time law with min above 0: logarithmic
    // Halfway along a logarithmic range is the geometric mean of its ends: sqrt (0.1 * 10) = 1 ms.
    EXPECT_NEAR (bw::params::positionToValue (list[2], 0.5f), 1.0f, 1.0e-5f);
}

TEST (LimiterSettings, StyleTable)
{
    struct Row { const char* name; double rel; int smooth; double knee; int pre; bool linear; };
    const Row rows[] = {
        { "Transparent", 1.0, 2, 0.0, 0, false }, { "Punch", 0.6, 1, 0.0, 2, false }, { "Loud", 0.4, 1, 0.0, 1, false },
        { "Smooth", 2.5, 2, 3.0, 0, false },      { "Vintage", 1.5, 1, 1.5, 0, true },
    };
    // The rows must number at least styleCount, so a new style needs its row here too.
    for (int i = 0; i < crestel::styleCount; ++i)
    {
        const auto& s = crestel::STYLES[i];
        EXPECT_STREQ (s.name, rows[i].name);
        EXPECT_EQ (s.rel, rows[i].rel);
        EXPECT_EQ (s.smooth, rows[i].smooth);
        EXPECT_EQ (s.knee, rows[i].knee);
        EXPECT_EQ (s.pre, rows[i].pre);
        EXPECT_EQ (s.linear, rows[i].linear);
        EXPECT_EQ (crestel::styleHasClipper ((float) i), s.pre != 0);
    }
}

TEST (LimiterSettings, StyleValueRounding)
{
    // Values round to the nearest row with halves going to the even one (1.5 and 2.5 both give 2),
    // then clamp to 0..4. Not-a-number falls back to row 0.
    const std::pair<float, int> cases[] = { { 4.6f, 4 }, { 100.0f, 4 }, { -3.0f, 0 }, { 1.5f, 2 }, { 2.5f, 2 },
                                            { 0.5f, 0 }, { 3.49f, 3 }, { std::nanf (""), 0 } };
    for (auto [value, row] : cases)
        EXPECT_EQ (crestel::styleIndex (value), row) << value;
}

TEST (LimiterSettings, WorkingQuantities)
{
    // 0.1 ms is 4.41 samples at 44.1 kHz and 4.8 at 48 kHz, so the count is rounded, not cut. 0.01
    // ms would be 0.48 samples and is raised to the minimum of 4.
    EXPECT_EQ (crestel::lookSamples (0.1f, 44100.0), 4);
    EXPECT_EQ (crestel::lookSamples (0.1f, 48000.0), 5);
    EXPECT_EQ (crestel::lookSamples (1.5f, 48000.0), 72);
    EXPECT_EQ (crestel::lookSamples (0.01f, 48000.0), 4);

    // ATTACK moves the ramp between 2 samples and the whole look-ahead: 50 % of the way from 2 to
    // 66 is 34.
    EXPECT_EQ (crestel::rampLength (66, 0.0f), 2);
    EXPECT_EQ (crestel::rampLength (66, 100.0f), 66);
    EXPECT_EQ (crestel::rampLength (66, 50.0f), 34);
    EXPECT_EQ (crestel::rampLength (4, 0.0f), 2);

    EXPECT_DOUBLE_EQ (crestel::releaseSeconds (150.0f, crestel::STYLES[4]), 0.225);
    EXPECT_DOUBLE_EQ (crestel::releaseSeconds (150.0f, crestel::STYLES[1]), 0.09);
    // A fifth of the release time, but not under 0.5 ms: 1 ms would give 0.2 ms.
    EXPECT_DOUBLE_EQ (crestel::fastReleaseSeconds (0.15), 0.03);
    EXPECT_DOUBLE_EQ (crestel::fastReleaseSeconds (0.001), 0.0005);

    int S1 = 0, S2 = 0;
    crestel::splitRamp (66, S1, S2);
    EXPECT_EQ (S1, 34);
    EXPECT_EQ (S2, 33);
    // Two moving averages in series span S1 + S2 - 1 samples, so this sum keeps the ramp's full
    // length.
    EXPECT_EQ (S1 + S2 - 1, 66);
    crestel::splitRamp (5, S1, S2);
    EXPECT_EQ (S1 + S2 - 1, 5);

    double low = 0.0, high = 0.0;
    // The knee reaches 3 dB either side of full scale; with no knee both ends meet at 1.
    crestel::kneeEnds (3.0, low, high);
    EXPECT_NEAR (low, 0.70795, 1.0e-5);
    EXPECT_NEAR (high, 1.41254, 1.0e-5);
    crestel::kneeEnds (0.0, low, high);
    EXPECT_EQ (low, 1.0);
    EXPECT_EQ (high, 1.0);
}

} // namespace
