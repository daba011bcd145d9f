#pragma once

#include "AudioFiles.h"
#include "CodecSafe.h"
#include "Measure.h"
#include "Plot.h"
#include "Render.h"

#include <optional>
#include <string>
#include <vector>

namespace render
{

// The passes one file's job makes over its input, each reading it from the start a block at a time.

/** `error` as one line naming the file: the readers' and writers' own already do. */
std::string named (const std::string& error, const std::string& name);

/** The input's levels (and, for a plot, its peak per column; with codecs, their figures), from one read. */
bool measureInput (AudioSource& source, Levels& levels, PeakColumns* peaks, const std::vector<CodecSpec>& codecs,
                   std::vector<CodecFigures>& figures, const std::string& name, std::string& error,
                   const StageProgress& progress);

/** The output's integrated loudness at `settings`, from a render that keeps nothing else. */
bool loudnessAt (AudioSource& source, const Settings& settings, double& lufs, const std::string& name,
                 std::string& error, const Progress& progress);

/** One render written out (into a temporary file until committed) and measured. */
struct Delivery
{
    AudioWriter writer;                 // the output, waiting to be put in place
    Levels output;                      // its levels
    std::vector<float> shortTerm;       // its short-term loudness every `step` samples, for a plot
    std::vector<float> peaks;           // its peak per plot column
    Rendered stats;                     // what the render reported
    std::vector<CodecFigures> codecs;   // its figures through each codec
};

/** Renders at `settings` into `outFile`, measuring the output and putting it through `codecs`
    on the way (the codecs' figures stop at the first over `stopAbove`); the output stays in its
    temporary file until `d.writer.commit`. */
bool deliver (AudioSource& source, const Settings& settings, const juce::File& outFile, int bits, bool plot, int step,
              const std::vector<CodecSpec>& codecs, std::optional<double> stopAbove, Delivery& d,
              const std::string& name, std::string& error, const Progress& progress);

} // namespace render
