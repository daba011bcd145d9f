/*
 * Describes the plug-in to its frame: three parameters, and an engine running on the full
 * limiter's settings table with the rest held at defaults or fixed values. createPluginFilter() is
 * JUCE's entry point, and makeEngine builds a new engine on each call.
 */
#include "Plugin.h"

#include "BwShell.h"
#include "BwWeb.h"
#include "CrestelEngine.h"

namespace crestel
{

bw::Lite liteTable()
{
    bw::Lite lite;
    for (const auto& spec : fxp::list())
        lite.base.push_back (spec.def);

    // Written after the loop, as base must first hold an entry for each setting.
    lite.base[kStyle] = 0.0f;       // Transparent
    lite.base[kAuto] = 1.0f;        // automatic release
    lite.base[kTruePeak] = 1.0f;    // true-peak mode

    lite.link (0, kGain).link (1, kCeiling).link (2, kBypass);
    return lite;
}

std::unique_ptr<bw::Engine> makeLiteEngine()
{
    return std::make_unique<bw::LiteEngine> (liteTable(), std::make_unique<Engine>());
}

} // namespace crestel

bw::Config bw::describePlugin()
{
    Config c;
    c.width = 900;
    c.height = 560;

    const auto full = fxp::list();
    // Same order as the links in liteTable(), where 0 is gain, 1 ceiling and 2 bypass.
    c.params = { full[crestel::kGain], full[crestel::kCeiling], full[crestel::kBypass] };

    c.bypassId = "bypass";
    c.engineBypass = true;   // the frame carries out the bypass, in time with the look-ahead

    c.resourceNames = BwWeb::namedResourceList;
    c.resourceCount = BwWeb::namedResourceListSize;
    c.getResource = BwWeb::getNamedResource;
    c.getOriginalFilename = BwWeb::getNamedResourceOriginalFilename;

    c.makeEngine = [] { return crestel::makeLiteEngine(); };
    return c;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new bw::ShellProcessor();
}
