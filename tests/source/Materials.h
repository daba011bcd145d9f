#pragma once

// The hard materials of the engine tests: program-like sound and the signals that are hardest for
// a true-peak limiter, one second each at any rate, from a fixed seed.
#include "EngineFixture.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace testsupport
{

enum class Material { program, nearHalfRate, quarterRate45, clippedSquare, noise };

inline const char* nameOf (Material m)
{
    switch (m)
    {
        case Material::program:       return "program";
        case Material::nearHalfRate:  return "nearHalfRate";
        case Material::quarterRate45: return "quarterRate45";
        case Material::clippedSquare: return "clippedSquare";
        case Material::noise:         return "noise";
    }
    return "?";
}

// One second of the material at rate fs, left and right a little different.
inline Stereo material (Material m, double fs)
{
    const double pi = 3.14159265358979323846;
    const size_t n = (size_t) fs;
    std::mt19937 rng (2024);
    std::uniform_real_distribution<double> white (-1.0, 1.0);
    Stereo s;
    s.l.resize (n);
    s.r.resize (n);

    double pinkL = 0.0, pinkR = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        const double t = (double) i / fs;
        double l = 0.0, r = 0.0;
        switch (m)
        {
            case Material::program:
            {
                // Bass, a chord with harmonics, hats of filtered noise and a kick every half second.
                const double beat = std::fmod (t, 0.5);
                const double kick = std::exp (-beat * 30.0) * std::sin (2.0 * pi * (50.0 + 80.0 * std::exp (-beat * 40.0)) * beat);
                pinkL = 0.97 * pinkL + 0.03 * white (rng);
                pinkR = 0.97 * pinkR + 0.03 * white (rng);
                const double hat = std::exp (-std::fmod (t, 0.125) * 60.0) * white (rng);
                double chord = 0.0;
                for (double f : { 220.0, 277.18, 329.63 })
                    for (int h = 1; h <= 6; ++h)
                        chord += std::sin (2.0 * pi * f * h * t + h) / (h * h);
                l = 0.55 * kick + 0.12 * chord + 0.25 * hat + 2.0 * pinkL;
                r = 0.55 * kick + 0.10 * chord - 0.22 * hat + 2.0 * pinkR;
                break;
            }
            case Material::nearHalfRate:
                l = 0.45 * std::sin (2.0 * pi * 0.48 * (double) i) + 0.45 * std::sin (2.0 * pi * 0.46 * (double) i + 1.0);
                r = 0.9 * std::sin (2.0 * pi * 0.475 * (double) i);
                break;
            case Material::quarterRate45:
                l = r = 0.9 * std::sin (pi / 2.0 * (double) i + pi / 4.0);
                break;
            case Material::clippedSquare:
                l = std::clamp (4.0 * std::sin (2.0 * pi * 997.0 * t), -0.9, 0.9);
                r = std::clamp (4.0 * std::sin (2.0 * pi * 61.0 * t), -0.9, 0.9);
                break;
            case Material::noise:
                l = 0.9 * white (rng);
                r = 0.9 * white (rng);
                break;
        }
        s.l[i] = (float) std::clamp (l, -1.0, 1.0);
        s.r[i] = (float) std::clamp (r, -1.0, 1.0);
    }
    return s;
}

} // namespace testsupport
