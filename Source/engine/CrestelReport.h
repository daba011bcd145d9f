#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace crestel
{

/** The limiter's readings for the face, taken at one moment. */
struct Meters
{
    float gainMin = 1.0f;         // lowest gain handed out since the last snapshot
    float clipMin = 1.0f;         // lowest clipper gain since the last snapshot
    float inLvl = 0.0f;           // highest driven input peak since the last snapshot, full scale 1
    float tpk = 0.0f;             // highest output true peak since the last snapshot
    float lufsM = -200.0f;        // momentary loudness now
    float lufsS = -200.0f;        // short-term loudness now
    float lufsI = -200.0f;        // integrated loudness now
    int safety = 0;               // samples caught by the last-resort clamp, ever
};

/** The settings the face keeps for the limiter, beside the host parameters. */
struct FaceSettings
{
    bool match = false;           // bring the output back down by the gain, to compare by ear
};

/** The readings as fields of the face's meter report (reductions in decibels). */
void writeFields (const Meters& m, juce::DynamicObject& out);

/** The face settings after a "set" message of key `k` and value `v`, or nothing when the key
    is not one of them. */
std::optional<FaceSettings> readFaceSetting (FaceSettings now, const juce::String& k, const juce::var& v);

/** True for the face's message that restarts the integrated loudness. */
bool isMeterReset (const juce::var& m);

} // namespace crestel
