/*
 * Converts a parameter's value to a 0..1 position or a display text and back, working from the
 * record's own range. ParamSpec::mapping settles which law applies; positionToValue and
 * valueToPosition are inverses of each other and must change together. Values made from positions
 * or text end in clampToRange, so NaN or an out-of-range number comes out as a legal value.
 */
#include "BwParams.h"

#include <algorithm>
#include <cmath>

namespace bw
{
namespace
{
    juce::String trimmedLower (const juce::String& s) { return s.trim().toLowerCase(); }

    float clampToRange (const ParamSpec& spec, float v)
    {
        if (std::isnan (v))   // typed "nan" or a corrupt value: never let it reach the engine
            return spec.min;
        return v < spec.min ? spec.min : std::min (v, spec.max);
    }

    // A time record follows the logarithmic law only when its minimum is above zero; one that
    // starts at 0 has no finite ratio max / min and takes the square law.
    bool isLogarithmic (const ParamSpec& spec)
    {
        const int m = spec.mapping();
        return m == 2 || (m == 3 && spec.min > 0.0f);
    }
}

juce::String withBoundedExponent (const juce::String& t)
{
    const int n = t.length();
    int i = 0;
    while (i < n && (juce::CharacterFunctions::isWhitespace (t[i]) || t[i] == '+' || t[i] == '-'))
        ++i;
    while (i < n && (juce::CharacterFunctions::isDigit (t[i]) || t[i] == '.'))
        ++i;
    if (i >= n || (t[i] != 'e' && t[i] != 'E'))
        return t;

    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-'))
        ++i;
    // Leading zeros do not count towards the length: 1e0000000003 has one digit left and is
    // returned untouched, while 1e12345678901 has eleven and becomes 1e999999999.
    while (i < n && t[i] == '0')
        ++i;

    int end = i;
    while (end < n && juce::CharacterFunctions::isDigit (t[end]))
        ++end;

    return end - i < 10 ? t : t.substring (0, i) + "999999999" + t.substring (end);
}

int ParamSpec::mapping() const
{
    int c = curve;

    if (c == 0)
    {
        const auto u = trimmedLower (unit);
        if (u == "hz" || u == "khz")                 c = 2;
        else if (u == "ms" || u == "s" || u == "sec") c = 3;
        else if (u == "db")                          c = 4;
        else                                         c = 1;
    }

    // A logarithmic law needs a positive, rising range, so 0..20000 Hz falls back to linear.
    if (c == 2 && ! (min > 0.0f && max > min))
        c = 1;

    if (kind != 0 || ! (max > min))
        return 1;

    return c;
}

namespace params
{

bool hasCurvedRange (const ParamSpec& spec)
{
    const int m = spec.mapping();
    return spec.kind == 0 && (m == 2 || m == 3);
}

float positionToValue (const ParamSpec& spec, float position)
{
    const float p = position < 0.0f ? 0.0f : std::min (position, 1.0f);
    float v;

    // Position 0.5 gives about 632 for 20..20000 on the logarithmic law and 250 for 0..1000 on the
    // square law.
    if (isLogarithmic (spec))
        v = (float) ((double) spec.min * std::pow ((double) spec.max / (double) spec.min, (double) p));
    else
        v = spec.min + p * ((spec.max - spec.min) * p);

    return clampToRange (spec, v);
}

float valueToPosition (const ParamSpec& spec, float value)
{
    const float v = clampToRange (spec, value);

    if (isLogarithmic (spec))
    {
        const auto t = (float) (std::log ((double) v / (double) spec.min)
                                / std::log ((double) spec.max / (double) spec.min));
        return t < 0.0f ? 0.0f : std::min (t, 1.0f);
    }

    const float t = std::sqrt ((v - spec.min) / (spec.max - spec.min));
    return std::min (t, 1.0f);
}

float legalValue (const ParamSpec& spec, float value)
{
    return clampToRange (spec, value);
}

juce::String valueToText (float value)
{
    const double a = std::abs ((double) value);

    if (a >= 100.0)
    {
        // Below this bound the rounded value fits an int64, whereas a float can go far beyond that
        // type. 122.5 shows as 122 and 123.5 as 124.
        if (a < 1.0e15)
            return juce::String ((juce::int64) std::nearbyint ((double) value));   // halves go to even
        return juce::String ((double) value, 0);
    }
    return juce::String ((double) value, a >= 10.0 ? 1 : 2);
}

float textToValue (const ParamSpec& spec, const juce::String& text)
{
    const auto t = trimmedLower (text);

    const auto number = withBoundedExponent (t);
    auto p = number.getCharPointer();
    double x = juce::CharacterFunctions::readDoubleValue (p);

    const juce::String numberChars ("+-0123456789., ");
    int firstOther = -1;
    for (int i = 0; i < t.length() && firstOther < 0; ++i)
        if (! numberChars.containsChar (t[i]))
            firstOther = i;

    const auto rest = firstOther < 0 ? juce::String() : t.substring (firstOther).trim();
    const auto u = trimmedLower (spec.unit);

    // On a Hz record "1.5 kHz" gives 1500, on a ms record "0.5 s" gives 500, and on an s record
    // "250 ms" gives 0.25.
    if (rest.startsWith ("k"))
        x *= 1000.0;
    else if (u == "ms" && (rest == "s" || rest.startsWith ("sec")))
        x *= 1000.0;
    else if (u == "s" && rest.startsWith ("ms"))
        x /= 1000.0;

    return clampToRange (spec, (float) x);
}

} // namespace params
} // namespace bw
