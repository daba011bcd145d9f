// Reading what comes from outside: a saved state block and a face event, by the project's own
// readers and by JUCE's, per call.
#include "BwJsonCheck.h"
#include "BwStateXml.h"
#include "BwWebView.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <benchmark/benchmark.h>

namespace
{

/** A block as the plug-in saves it: three parameters, a face text of `faceChars` characters. */
juce::MemoryBlock savedState (int faceChars)
{
    juce::XmlElement root ("BWPLUGIN");
    // The repeated text is 26 characters long, and the extra copy makes up for the integer
    // division: for 100, 100 / 26 + 1 gives 4 copies, 104 characters, cut back to 100. The cut can
    // fall mid-object, so the value has the right length but need not be whole JSON.
    root.setAttribute ("ui", juce::String::repeatedString ("{\"view\":1,\"size\":\"medium\"}", faceChars / 26 + 1).substring (0, faceChars));
    root.setAttribute ("winScale", 1.25);
    root.setAttribute ("eng", "");
    for (const char* id : { "gain", "ceiling", "bypass" })
    {
        auto* param = root.createNewChildElement ("PARAM");
        param->setAttribute ("id", id);
        param->setAttribute ("value", -1.0);
    }
    juce::MemoryBlock block;
    // Writes JUCE's own binary framing around the XML, the form getXmlFromBinary expects, so both
    // readers can be given the same block.
    juce::AudioProcessor::copyXmlToBinary (root, block);
    return block;
}

// The block is built before the loop, so its cost stays out of the timing; each Arg below arrives
// as range (0), the face text's length.
void StateBlockOwnReader (benchmark::State& state)
{
    const auto block = savedState ((int) state.range (0));
    for (auto _ : state)
        benchmark::DoNotOptimize (bw::readStateBlock (block.getData(), block.getSize()));
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) block.getSize());
}
BENCHMARK (StateBlockOwnReader)->Arg (100)->Arg (8000);

void StateBlockJuceReader (benchmark::State& state)
{
    const auto block = savedState ((int) state.range (0));
    // The returned XmlElement tree is freed within each pass, so the time includes destroying it.
    for (auto _ : state)
        benchmark::DoNotOptimize (juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize()));
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) block.getSize());
}
BENCHMARK (StateBlockJuceReader)->Arg (100)->Arg (8000);

const std::string faceEvent = R"({"eventId":"bw","payload":{"t":"set","id":"gain","v":9.5}})";

void FaceEventCheck (benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize (bw::pipe::isReadableJson (faceEvent));
}
BENCHMARK (FaceEventCheck);

void FaceEventRead (benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize (bw::WebView::readJson (faceEvent));
}
BENCHMARK (FaceEventRead);

} // namespace
