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

/** Reads, renders (searching the gain for a loudness target), measures and writes one file.
    Returns false with a one-line `error` naming the file; nothing is written then. */
bool runJob (const Job& job, const Options& options, FileReport& report, std::string& error,
             const Progress& progress = {});

/** The rate and length of the demo input. */
inline constexpr double demoRate = 48000.0;
inline constexpr double demoSeconds = 30.0;

} // namespace render
