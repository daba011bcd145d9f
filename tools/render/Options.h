#pragma once

#include "Codec.h"

#include <optional>
#include <string>
#include <vector>

namespace render
{

/** What the command line asks for. */
struct Options
{
    enum class Mode { single, batch, demo, analyze, help, version };

    Mode mode = Mode::single;
    double gainDb = 6.0;                 // --gain
    double ceilingDb = -1.0;             // --ceiling
    bool bypass = false;                 // --bypass
    std::optional<double> targetLufs;    // --target-lufs: the gain is searched instead
    int bits = 0;                        // --bits 16, 24 or 32; 0 follows the input
    int block = 512;                     // --block: the host block size
    int jobs = 0;                        // -j: files rendered at once in a batch; 0 for one per core
    bool json = false;                   // --json
    bool quiet = false;                  // --quiet
    std::string plot;                    // --plot FILE.png
    std::string outDir;                  // --out-dir DIR (batch)
    std::vector<std::string> inputs;     // input files (none for --demo)
    std::string output;                  // output file (single and demo)
    std::vector<CodecSpec> codecs;       // --codec LIST: measured after a round trip through each
    bool codecSafe = false;              // --codec-safe: lower the ceiling until every codec stays under
};

/** Reads the arguments after the program name; on a mistake returns nothing and sets `error`
    to a one-line message naming the option or argument. */
std::optional<Options> parseOptions (const std::vector<std::string>& args, std::string& error);

/** The usage text printed by --help. */
const char* usageText();

} // namespace render
