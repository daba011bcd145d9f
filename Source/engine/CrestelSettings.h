#pragma once

#include "BwParams.h"

#include <vector>

namespace fxp
{
/** The full limiter's eleven settings, in value-array order. */
std::vector<bw::ParamSpec> list();
}

namespace crestel
{

/** Positions of the settings in the value array. */
enum Setting
{
    kGain = 0, kCeiling, kLook, kAttack, kRelease, kLink, kOut, kStyle, kAuto, kTruePeak, kBypass, kSettingCount
};

/** What differs between the limiter's styles. */
struct Style
{
    const char* name;
    double rel;      // factor on the RELEASE time
    int smooth;      // moving averages shaping the gain ramp: 1 straight, 2 S-shaped
    double knee;     // decibels either side of the ceiling; 0 is a hard knee
    int pre;         // stage before the limiter: 0 none, 1 soft clipper, 2 transient clipper
    bool linear;     // release at a steady number of decibels per second
};

inline constexpr int styleCount = 5;
extern const Style STYLES[styleCount];

/** The style row for a raw style value: rounded half to even, held within 0..4. */
int styleIndex (float value);
/** Punch and Loud run a clipper stage, which adds to the delay. */
bool styleHasClipper (float value);
/** The wanted look-ahead in samples, at least 4. */
int lookSamples (float lookMs, double fs);
/** The gain ramp length for a look-ahead of L samples, 1 to L. */
int rampLength (int L, float attackPercent);
/** The release time constant in seconds for a style row. */
double releaseSeconds (float releaseMs, const Style& style);
/** The fast release of the automatic mode, in seconds. */
double fastReleaseSeconds (double tau);
/** The two moving-average lengths of an S-shaped ramp of length S (S1 + S2 - 1 == S). */
void splitRamp (int S, int& S1, int& S2);
/** The knee's lower and upper ends as factors of the ceiling. */
void kneeEnds (double kneeDb, double& low, double& high);

} // namespace crestel
