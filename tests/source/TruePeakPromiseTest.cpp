// With settings held still, whatever the style, rate or material, the output's true peak stays
// under the ceiling. The true peak is measured here independently of the engine's own measure.
#include "EngineFixture.h"
#include "ReferencePeak.h"

#include <gtest/gtest.h>

#include <random>

using namespace testsupport;
using namespace crestel;

namespace
{

const double pi = 3.14159265358979323846;

enum class Material { program, nearHalfRate, quarterRate45, clippedSquare, noise };

const char* nameOf (Material m)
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
Stereo material (Material m, double fs)
{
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

struct PromiseCase
{
    int style;
    double fs;
    Material material;
};

void PrintTo (const PromiseCase& c, std::ostream* os)
{
    *os << STYLES[c.style].name << " " << c.fs << " " << nameOf (c.material);
}

double& worstMargin()
{
    static double worst = -1000.0;
    return worst;
}

class TruePeakPromise : public testing::TestWithParam<PromiseCase>
{
public:
    static void TearDownTestSuite()
    {
        std::cout << "largest output true peak relative to the ceiling: " << worstMargin() << " dB\n";
    }
};

TEST_P (TruePeakPromise, OutputStaysUnderTheCeiling)
{
    const auto& k = GetParam();
    Engine e;
    const auto s = Settings().set (kGain, 12.0f).set (kCeiling, -1.0f).set (kStyle, (float) k.style);
    prepareEngine (e, k.fs, s);
    const auto out = runEngine (e, material (k.material, k.fs), s);

    static const ReferencePeak reference;
    const double ceiling = std::pow (10.0, -1.0 / 20.0);
    const double peak = std::max (reference.measure (out.l, 0), reference.measure (out.r, 0));
    const double marginDb = 20.0 * std::log10 (peak / ceiling);
    worstMargin() = std::max (worstMargin(), marginDb);

    // The reference reconstructs the wave to about 1e-4 of full scale: that is the tolerance.
    EXPECT_LE (peak, ceiling + 1.0e-4) << "over by " << marginDb << " dB";
    EXPECT_GT (peak, ceiling * 0.5) << "the limiter should be working hard here";
    EXPECT_EQ ((int) reportOf (e)["safety"], 0);
}

std::vector<PromiseCase> allCases()
{
    std::vector<PromiseCase> cases;
    for (int style = 0; style < styleCount; ++style)
        for (double fs : { 44100.0, 48000.0, 96000.0 })
            for (auto m : { Material::program, Material::nearHalfRate, Material::quarterRate45, Material::clippedSquare, Material::noise })
                cases.push_back ({ style, fs, m });
    return cases;
}

std::string caseName (const testing::TestParamInfo<PromiseCase>& tp)
{
    return std::string (STYLES[tp.param.style].name) + "_" + std::to_string ((int) tp.param.fs) + "_" + nameOf (tp.param.material);
}

INSTANTIATE_TEST_SUITE_P (AllStylesRatesAndMaterials, TruePeakPromise, testing::ValuesIn (allCases()), caseName);

} // namespace
