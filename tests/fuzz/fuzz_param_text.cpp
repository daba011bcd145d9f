// Any text typed for a parameter: every setting of the full limiter and of the Lite reads it as a
// finite value inside its range, and so does each host parameter of the product.

#include "BwShell.h"
#include "BwUtf8.h"
#include "CrestelSettings.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

namespace
{

// Deliberately kept to the end of the run: JUCE's message manager must outlive the processor.
juce::ScopedJuceInitialiser_GUI* juceRuntime = nullptr;
bw::ShellProcessor* processor = nullptr;
std::vector<bw::ParamSpec>* specs = nullptr;

[[noreturn]] void fault (const char* what, const juce::String& id, const juce::String& text, double value)
{
    std::fprintf (stderr, "%s: %s, text \"%s\" gave %.17g\n", what, id.toRawUTF8(), text.toRawUTF8(), value);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    juceRuntime = new juce::ScopedJuceInitialiser_GUI();
    processor = new bw::ShellProcessor();

    specs = new std::vector<bw::ParamSpec> (fxp::list());
    for (const auto& spec : bw::describePlugin().params)
        specs->push_back (spec);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // Hosts hand over text they decoded themselves; bytes that are not UTF-8 never reach a parameter.
    const auto* chars = reinterpret_cast<const char*> (data);
    if (size > 4096 || ! bw::isUtf8 (chars, size))
        return 0;
    const auto text = juce::String::fromUTF8 (chars, (int) size);

    for (const auto& spec : *specs)
    {
        const float v = bw::params::textToValue (spec, text);
        if (! std::isfinite (v) || v < spec.min || v > spec.max)
            fault ("textToValue out of range", spec.id, text, v);
    }

    const auto& params = processor->config.params;
    for (size_t i = 0; i < params.size(); ++i)
    {
        auto* param = processor->state.getParameter (params[i].id);
        if (param == nullptr)
            fault ("no host parameter", params[i].id, text, 0.0);

        const float normalised = param->getValueForText (text);
        if (! std::isfinite (normalised) || normalised < 0.0f || normalised > 1.0f)
            fault ("getValueForText out of 0..1", params[i].id, text, normalised);

        const float plain = param->convertFrom0to1 (normalised);
        if (! std::isfinite (plain) || plain < params[i].min || plain > params[i].max)
            fault ("getValueForText out of range", params[i].id, text, plain);
    }
    return 0;
}
