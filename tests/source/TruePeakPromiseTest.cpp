// With settings held still, whatever the style, rate or material, the output's true peak stays
// under the ceiling. The true peak is measured here independently of the engine's own measure.
#include "EngineFixture.h"
#include "Materials.h"
#include "ReferencePeak.h"

#include <gtest/gtest.h>

using namespace testsupport;
using namespace crestel;

namespace
{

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
