#pragma once

#include "Options.h"
#include "Render.h"
#include "Report.h"

#include <string>

namespace render
{

/** One file's work: where it comes from and where it goes. */
struct Job
{
    std::string input;    // input file; empty for the demo loop
    std::string output;   // output file; empty for --analyze
    std::string plot;     // PNG to draw, or empty
};

/** Reads, renders (searching the gain for a loudness target, and the ceiling for the codecs),
    measures and writes one file. Returns false with a one-line `error` naming the file; nothing
    is written then. `progress` hears of every render and codec pass. */
bool runJob (const Job& job, const Options& options, FileReport& report, std::string& error,
             const StageProgress& progress = {});

/** The lowest ceiling --codec-safe may choose, the bottom of the ceiling's range. */
inline constexpr double codecSafeFloorDb = -12.0;

/** How close to the highest safe ceiling --codec-safe comes. */
inline constexpr double codecSafeToleranceDb = 0.05;

/** The rate and length of the demo input. */
inline constexpr double demoRate = 48000.0;
inline constexpr double demoSeconds = 30.0;

} // namespace render
