#pragma once

#include "BwEngine.h"
#include "BwParams.h"

#include <functional>
#include <memory>
#include <vector>

namespace bw
{

/** Everything that makes one product of the family differ from another. */
struct Config
{
    int width = 900;
    int height = 660;
    std::vector<ParamSpec> params;
    juce::String bypassId = "bypass";
    bool engineBypass = false;
    bool sidechain = false;
    bool wantsMidi = false;
    bool synth = false;
    bool midiEffect = false;
    const char* const* resourceNames = nullptr;
    int resourceCount = 0;
    const char* (*getResource) (const char* name, int& size) = nullptr;
    const char* (*getOriginalFilename) (const char* name) = nullptr;
    std::function<std::unique_ptr<Engine>()> makeEngine;
};

/** The product's description; each product supplies the body. */
Config describePlugin();

} // namespace bw
