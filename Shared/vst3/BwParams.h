#pragma once

#include <juce_core/juce_core.h>

namespace bw
{

/** One host parameter of a product, in its own units. */
struct ParamSpec
{
    juce::String id;
    juce::String name;
    int kind = 0;            // 0 continuous, 1 choice, 2 toggle
    float min = 0.0f;
    float max = 1.0f;
    float def = 0.0f;        // a choice's index; 1 for a toggle that starts on
    juce::StringArray choices;
    juce::String unit;
    int curve = 0;           // 0 from the unit, 1 linear, 2 logarithmic, 3 time, 4 decibel

    /** The value law in force: 1 linear, 2 logarithmic, 3 time, 4 decibel (or `curve` passed through). */
    int mapping() const;
};

/** The text with an exponent of ten or more digits after its leading number cut to nine nines:
    JUCE's number reader overflows on such exponents, and either way the number is out of a
    double's range (infinity or zero), so it reads the same. */
juce::String withBoundedExponent (const juce::String& text);

/** Conversions the shell attaches to a continuous host parameter. Each ignores the
    range start and end the framework passes and uses the record's own min and max. */
namespace params
{
    /** True when the record gets the shell's curved range (logarithmic or square law). */
    bool hasCurvedRange (const ParamSpec& spec);
    /** A position 0..1 to a value. */
    float positionToValue (const ParamSpec& spec, float position);
    /** A value to a position 0..1. */
    float valueToPosition (const ParamSpec& spec, float value);
    /** The nearest legal value: the value held within [min, max]. */
    float legalValue (const ParamSpec& spec, float value);
    /** The text a host shows for a value (no unit). */
    juce::String valueToText (float value);
    /** The value for text typed by the user, with unit suffixes understood. */
    float textToValue (const ParamSpec& spec, const juce::String& text);
}

} // namespace bw
