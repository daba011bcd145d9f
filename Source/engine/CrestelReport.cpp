#include "CrestelReport.h"

#include <algorithm>
#include <cmath>

namespace crestel
{

void writeFields (const Meters& m, juce::DynamicObject& out)
{
    // A gain as the reduction it makes, in decibels; silence-deep gains read as 120 dB.
    const auto reduction = [] (float g) { return -20.0 * std::log10 (std::max ((double) g, 1e-6)); };
    // Named once: an Identifier made from text takes JUCE's global string-pool lock, on which
    // renders running side by side, each reporting after every block, would queue.
    static const juce::Identifier gr ("gr"), clip ("clip"), inLvl ("inLvl"), tpk ("tpk"), lufsM ("lufsM"),
        lufsS ("lufsS"), lufsI ("lufsI"), safety ("safety");
    out.setProperty (gr, reduction (m.gainMin));
    out.setProperty (clip, reduction (m.clipMin));
    out.setProperty (inLvl, (double) m.inLvl);
    out.setProperty (tpk, (double) m.tpk);
    out.setProperty (lufsM, (double) m.lufsM);
    out.setProperty (lufsS, (double) m.lufsS);
    out.setProperty (lufsI, (double) m.lufsI);
    out.setProperty (safety, m.safety);
}

std::optional<FaceSettings> readFaceSetting (FaceSettings now, const juce::String& k, const juce::var& v)
{
    if (k != "match")
        return std::nullopt;
    now.match = (bool) v;
    return now;
}

bool isMeterReset (const juce::var& m)
{
    return m.isObject() && m.getProperty ("type", {}).toString() == "resetMeter";
}

} // namespace crestel
