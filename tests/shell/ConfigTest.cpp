#include "TestDescription.h"

#include <gtest/gtest.h>

using bw::ParamSpec;
using testsupport::continuous;
namespace params = bw::params;

namespace
{

struct MappingCase
{
    const char* label;
    ParamSpec spec;
    int expected;
};

ParamSpec withKind (ParamSpec p, int kind) { p.kind = kind; return p; }

void PrintTo (const MappingCase& c, std::ostream* os) { *os << c.label; }

class MappingTest : public testing::TestWithParam<MappingCase> {};

TEST_P (MappingTest, EffectiveLaw)
{
    EXPECT_EQ (GetParam().spec.mapping(), GetParam().expected) << GetParam().label;
}

INSTANTIATE_TEST_SUITE_P (Laws, MappingTest, testing::Values (
    MappingCase { "kHz, min above 0",         continuous ("f", 20, 20000, 1000, "kHz"), 2 },
    MappingCase { "Hz with spaces, any case", continuous ("f", 20, 20000, 1000, "  HZ "), 2 },
    MappingCase { "Hz/s is not Hz",           continuous ("f", 20, 20000, 1000, "Hz/s"), 1 },
    MappingCase { "Hz with min 0",            continuous ("f", 0, 20000, 1000, "Hz"), 1 },
    MappingCase { "log requested, min 0",     continuous ("f", 0, 10, 1, "", 2), 1 },
    MappingCase { "ms",                       continuous ("t", 0, 100, 10, "ms"), 3 },
    MappingCase { "s",                        continuous ("t", 0.1f, 10, 1, "s"), 3 },
    MappingCase { "sec",                      continuous ("t", 0.1f, 10, 1, "sec"), 3 },
    MappingCase { "explicit time, min 0",     continuous ("t", 0, 10, 1, "", 3), 3 },
    MappingCase { "dB",                       continuous ("g", -12, 0, -1, "dB"), 4 },
    MappingCase { "percent",                  continuous ("p", 0, 100, 50, "%"), 1 },
    MappingCase { "code 7 passes through",    continuous ("p", 0, 100, 50, "", 7), 7 },
    MappingCase { "choice",                   withKind (continuous ("c", 0, 4, 0, "ms", 3), 1), 1 },
    MappingCase { "toggle",                   withKind (continuous ("c", 0, 1, 0, "Hz", 2), 2), 1 },
    MappingCase { "max equals min",           continuous ("t", 5, 5, 5, "ms"), 1 }));

TEST (RangeFunctions, LogarithmicLawRoundTrips)
{
    const auto spec = continuous ("f", 20, 20000, 1000, "kHz");
    EXPECT_NEAR (params::positionToValue (spec, 0.5f), 632.456f, 0.01f);
    EXPECT_NEAR (params::valueToPosition (spec, 632.456f), 0.5f, 1.0e-5f);
    EXPECT_FLOAT_EQ (params::positionToValue (spec, -1.0f), 20.0f);
    EXPECT_FLOAT_EQ (params::positionToValue (spec, 2.0f), 20000.0f);
    EXPECT_FLOAT_EQ (params::valueToPosition (spec, 1.0f), 0.0f);
    EXPECT_FLOAT_EQ (params::valueToPosition (spec, 1.0e6f), 1.0f);
}

TEST (RangeFunctions, SquareLawForTimeFromZero)
{
    const auto spec = continuous ("t", 0, 100, 10, "ms");
    EXPECT_FLOAT_EQ (params::positionToValue (spec, 0.5f), 25.0f);
    EXPECT_FLOAT_EQ (params::valueToPosition (spec, 25.0f), 0.5f);
    EXPECT_FLOAT_EQ (params::valueToPosition (spec, 400.0f), 1.0f);
}

TEST (RangeFunctions, LegalValueHoldsTheRangeAndRefusesNaN)
{
    const auto spec = continuous ("t", 1, 1000, 10, "ms");
    EXPECT_FLOAT_EQ (params::legalValue (spec, 0.0f), 1.0f);
    EXPECT_FLOAT_EQ (params::legalValue (spec, 5000.0f), 1000.0f);
    EXPECT_FLOAT_EQ (params::legalValue (spec, 123.25f), 123.25f);
    EXPECT_FLOAT_EQ (params::legalValue (spec, std::numeric_limits<float>::quiet_NaN()), 1.0f);
}

TEST (ValueToText, DecimalsFollowTheMagnitude)
{
    const std::pair<float, const char*> cases[] = {
        { 99.996f, "100.0" }, { 100.0f, "100" }, { 9.999f, "10.00" }, { -100.5f, "-100" },
        { 101.5f, "102" }, { 150.4f, "150" }, { -12.0f, "-12.0" }, { 6.0f, "6.00" }, { -0.5f, "-0.50" },
        { 0.0f, "0.00" }, { 1000.0f, "1000" },
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ (params::valueToText (value), juce::String (text)) << value;
}

struct TextCase
{
    ParamSpec spec;
    const char* typed;
    float expected;
};

TEST (TextToValue, UnitsSuffixesAndJunk)
{
    const auto ms = continuous ("t", 0, 1000, 10, "ms");
    const auto sec = continuous ("t", 0, 10, 1, "s");
    const auto db = continuous ("g", -24, 24, 0, "dB");
    const auto hz = continuous ("f", 20, 20000, 1000, "Hz");
    const auto ceiling = continuous ("c", -12, 0, -1, "dB");
    const auto from1 = continuous ("r", 1, 1000, 150, "ms");

    const TextCase cases[] = {
        { ms, "0.25 s", 250.0f },   { ms, "250", 250.0f },      { ms, "250 ms", 250.0f },
        { ms, "0.1sec", 100.0f },   { ms, " 2 S ", 1000.0f },   { sec, "500ms", 0.5f },
        { db, "+3.5 dB", 3.5f },    { db, "2k", 24.0f },        { hz, "1.5 kHz", 1500.0f },
        { hz, "2k", 2000.0f },      { ceiling, "loud", 0.0f },  { from1, "loud", 1.0f },
        { db, "1,5", 1.0f },        { db, "", 0.0f },           { db, "-30", -24.0f },
        { db, "nan", -24.0f },      { db, "inf", 24.0f },       { db, "1e1", 10.0f },
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (params::textToValue (c.spec, c.typed), c.expected) << c.typed;
}

// Exponents of ten or more digits overflowed JUCE's number reader (the first found by fuzz_param_text);
// they read as out of range, and no wrapped exponent turns them into an ordinary number.
TEST (TextToValue, ExponentsTooLongForTheNumberReader)
{
    const auto db = continuous ("g", -24, 24, 0, "dB");
    const auto ms = continuous ("t", 0, 1000, 10, "ms");

    const TextCase cases[] = {
        { db, "1.227E4142222214221152", 24.0f },   { db, "1e4294967297", 24.0f },
        { db, "-1e4294967297 dB", -24.0f },        { db, "1e+0004294967297", 24.0f },
        { db, "3e-4294967297", 0.0f },             { db, "1e0000000000000001", 10.0f },
        { ms, "2e999999999999 s", 1000.0f },       { db, "5e000000001", 24.0f },
        { db, "1.5e1", 15.0f },                    { db, "2e-1", 0.2f },
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (params::textToValue (c.spec, c.typed), c.expected) << c.typed;

    EXPECT_EQ (bw::withBoundedExponent ("1e4294967297 dB"), "1e999999999 dB");
    EXPECT_EQ (bw::withBoundedExponent ("-2.5E-00012345678901x"), "-2.5E-000999999999x");   // leading zeros stay
    EXPECT_EQ (bw::withBoundedExponent ("1e123456789"), "1e123456789");   // nine digits read fine
    EXPECT_EQ (bw::withBoundedExponent ("abc 1e12345678901"), "abc 1e12345678901");   // no leading number
}

} // namespace
