#include "CrestelSettings.h"

#include <algorithm>
#include <cmath>

namespace crestel
{

const Style STYLES[styleCount] = {
    { "Transparent", 1.0, 2, 0.0, 0, false },
    { "Punch",       0.6, 1, 0.0, 2, false },
    { "Loud",        0.4, 1, 0.0, 1, false },
    { "Smooth",      2.5, 2, 3.0, 0, false },
    { "Vintage",     1.5, 1, 1.5, 0, true },
};

int styleIndex (float value)
{
    const double r = std::nearbyint ((double) value);   // halves to even
    if (! (r > 0.0))   // also a NaN
        return 0;
    return r > 4.0 ? 4 : (int) r;
}

bool styleHasClipper (float value)
{
    const int s = styleIndex (value);
    return s == 1 || s == 2;
}

int lookSamples (float lookMs, double fs)
{
    const long samples = std::lround ((double) lookMs * fs / 1000.0);
    return (int) std::max (4L, samples);
}

int rampLength (int L, float attackPercent)
{
    const float product = (float) (L - 2) * attackPercent;
    const long S = std::lround ((double) product / 100.0 + 2.0);
    return (int) std::max (1L, std::min ((long) L, S));
}

double releaseSeconds (float releaseMs, const Style& style)
{
    return (double) releaseMs / 1000.0 * style.rel;
}

double fastReleaseSeconds (double tau)
{
    return std::max (0.2 * tau, 0.0005);
}

void splitRamp (int S, int& S1, int& S2)
{
    S1 = (S + 2) / 2;
    S2 = S + 1 - S1;
}

void kneeEnds (double kneeDb, double& low, double& high)
{
    if (kneeDb > 0.0)
    {
        low = std::pow (10.0, -kneeDb / 20.0);
        high = std::pow (10.0, kneeDb / 20.0);
    }
    else
    {
        low = high = 1.0;
    }
}

} // namespace crestel

namespace fxp
{

std::vector<bw::ParamSpec> list()
{
    const auto continuous = [] (const char* id, const char* name, float min, float max, float def,
                                const char* unit, int curve) {
        bw::ParamSpec p;
        p.id = id;
        p.name = name;
        p.kind = 0;
        p.min = min;
        p.max = max;
        p.def = def;
        p.unit = unit;
        p.curve = curve;
        return p;
    };
    const auto toggle = [] (const char* id, const char* name, float def) {
        bw::ParamSpec p;
        p.id = id;
        p.name = name;
        p.kind = 2;
        p.def = def;
        return p;
    };

    bw::ParamSpec style;
    style.id = "style";
    style.name = "Style";
    style.kind = 1;
    for (const auto& row : crestel::STYLES)
        style.choices.add (row.name);
    style.max = (float) std::max (1, style.choices.size() - 1);

    return {
        continuous ("gain",    "GAIN",        0.0f,   24.0f,   6.0f,   "dB", 4),
        continuous ("ceiling", "CEILING",     -12.0f, 0.0f,    -1.0f,  "dB", 4),
        continuous ("look",    "LOOKAHEAD",   0.1f,   10.0f,   1.5f,   "ms", 3),
        continuous ("attack",  "ATTACK",      0.0f,   100.0f,  100.0f, "%",  1),
        continuous ("release", "RELEASE",     1.0f,   1000.0f, 150.0f, "ms", 3),
        continuous ("link",    "STEREO LINK", 0.0f,   100.0f,  100.0f, "%",  1),
        continuous ("out",     "OUTPUT",      -24.0f, 0.0f,    0.0f,   "dB", 4),
        style,
        toggle ("auto",   "Auto release", 1.0f),
        toggle ("tp",     "True peak",    1.0f),
        toggle ("bypass", "Bypass",       0.0f),
    };
}

} // namespace fxp
