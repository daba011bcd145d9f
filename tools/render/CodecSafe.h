#pragma once

#include "Codec.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace render
{

/** Called with what is being done ("aac 256k", "render") and the fraction of it done. */
using StageProgress = std::function<void (const std::string& stage, double fraction)>;

/** One codec's figures for audio that went through it and back. */
struct CodecFigures
{
    std::string name;            // aac, opus, mp3 or vorbis
    std::string rate;            // as on the command line: "256k", "q6"
    double truePeakDb = -200.0;  // decoded true peak, the product's own measure
    double lufs = -200.0;        // decoded integrated loudness
};

/** The highest of `figures`' true peaks less `ceilingDb`: above zero when a codec is over. */
double worstMargin (const std::vector<CodecFigures>& figures, double ceilingDb);

/** What one trial ceiling gave. */
struct CeilingTrial
{
    enum class Result { under, over, unreachable, failed };
    Result result = Result::failed;
    double marginDb = 0.0;   // the worst codec's true peak less the asked ceiling
    std::string worstCodec;  // the codec with that margin
    std::string message;     // for unreachable and failed: the one-line reason
};

/** Renders at `ceilingDb` and measures the codecs; `full` asks for every codec's figures even when one is over. */
using CeilingTrialFn = std::function<CeilingTrial (double ceilingDb, bool full)>;

/** The outcome of the search for the highest ceiling that keeps every codec at or under the asked one. */
struct CeilingChoice
{
    bool found = false;
    double ceilingDb = 0.0;  // the ceiling chosen, when found
    int trials = 0;          // renders with their codec passes
    std::string message;     // when not found: the one-line reason
};

/** Starts at `askedDb`; when a codec is over, steps down by the worst codec's overshoot (the overshoot
    mostly moves with the ceiling one for one), 0.25 to 1 dB at a time, until every codec is under, then narrows the bracket
    between the highest ceiling found under and the lowest found over to `toleranceDb`, aiming just
    above where the overshoot crosses zero and halving the bracket whenever that narrowed it by less
    than half. Gives up at `floorDb`. */
CeilingChoice searchCeiling (double askedDb, double floorDb, double toleranceDb, const CeilingTrialFn& trial);

} // namespace render
