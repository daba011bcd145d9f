#pragma once

#include "CodecSafe.h"
#include "Measure.h"
#include "Render.h"

#include <string>

namespace render
{

/** Everything said about one file. */
struct FileReport
{
    std::string inputName;     // the input as named on the command line ("(demo loop)" for --demo)
    std::string outputName;    // the output written; empty for --analyze
    Levels input;              // the input's levels
    Levels output;             // the output's levels (unused for --analyze)
    Settings settings;         // the settings the output was made with
    int bits = 0;              // output sample format
    int latency = 0;           // the plug-in's latency, removed from the output
    double maxGrDb = 0.0;      // largest gain reduction
    int safety = 0;            // the engine's clamp count
    double realtime = 0.0;     // processing speed as a realtime factor
    int passes = 0;            // renders made (more than one when a loudness target was searched)
    std::vector<CodecFigures> codecs;        // the output (the input, for --analyze) after each --codec
    double codecCeilingDb = -1.0;            // the ceiling the codecs' overs are counted from: the one asked
    bool codecSafe = false;                  // the ceiling was searched for the codecs
    std::vector<CodecFigures> codecsAtAsked; // with --codec-safe: every codec at the asked ceiling
    int ceilingTrials = 0;                   // with --codec-safe: ceilings tried, each a render and codec passes
};

/** The report as a few lines of text for a person. */
std::string reportText (const FileReport& r);

/** The report as one line of JSON. */
std::string reportJson (const FileReport& r);

} // namespace render
