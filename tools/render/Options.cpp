#include "Options.h"

#include "BwExact.h"

#include <cmath>
#include <cstdlib>
#include <map>

namespace render
{
namespace
{
    /** A whole argument read as a finite number, or nothing. */
    std::optional<double> number (const std::string& text)
    {
        if (text.empty())
            return std::nullopt;
        char* end = nullptr;
        const double v = std::strtod (text.c_str(), &end);
        if (end != text.c_str() + text.size() || ! std::isfinite (v))
            return std::nullopt;
        return v;
    }

    struct Range
    {
        double lo, hi;
        bool whole;   // only whole numbers
    };

    const std::map<std::string, Range>& valueOptions()
    {
        static const std::map<std::string, Range> options {
            { "--gain", { 0.0, 24.0, false } },
            { "--ceiling", { -12.0, 0.0, false } },
            { "--target-lufs", { -70.0, 0.0, false } },
            { "--bits", { 16.0, 32.0, true } },
            { "--block", { 1.0, 65536.0, true } },
            { "-j", { 1.0, 64.0, true } },
            { "--jobs", { 1.0, 64.0, true } },
        };
        return options;
    }

    std::string rangeText (const Range& r)
    {
        auto show = [] (double v) { return std::to_string ((long long) v); };
        return show (r.lo) + " to " + show (r.hi);
    }
}

std::optional<Options> parseOptions (const std::vector<std::string>& args, std::string& error)
{
    Options o;
    bool demo = false, analyze = false, gainGiven = false, optionsEnded = false;
    std::vector<std::string> positional;

    for (size_t i = 0; i < args.size(); ++i)
    {
        std::string arg = args[i];

        if (optionsEnded || arg.size() < 2 || arg[0] != '-')
        {
            positional.push_back (arg);
            continue;
        }
        if (arg == "--")
        {
            optionsEnded = true;
            continue;
        }

        // --name=value is the same as --name value.
        std::optional<std::string> attached;
        if (const auto eq = arg.find ('='); arg.rfind ("--", 0) == 0 && eq != std::string::npos)
        {
            attached = arg.substr (eq + 1);
            arg = arg.substr (0, eq);
        }
        else if (arg.rfind ("-j", 0) == 0 && arg.size() > 2)
        {
            attached = arg.substr (2);
            arg = "-j";
        }

        auto takeValue = [&]() -> std::optional<std::string>
        {
            if (attached)
                return attached;
            if (i + 1 < args.size())
                return args[++i];
            return std::nullopt;
        };

        if (arg == "-h" || arg == "--help") { o.mode = Options::Mode::help; return o; }
        if (arg == "--version") { o.mode = Options::Mode::version; return o; }

        const bool flag = arg == "--bypass" || arg == "--json" || arg == "--quiet" || arg == "-q"
                       || arg == "--demo" || arg == "--analyze" || arg == "--codec-safe";
        if (flag)
        {
            if (attached)
            {
                error = "option " + arg + " takes no value";
                return std::nullopt;
            }
            if (arg == "--bypass") o.bypass = true;
            else if (arg == "--json") o.json = true;
            else if (arg == "--quiet" || arg == "-q") o.quiet = true;
            else if (arg == "--demo") demo = true;
            else if (arg == "--codec-safe") o.codecSafe = true;
            else analyze = true;
            continue;
        }

        if (arg == "--plot" || arg == "--out-dir")
        {
            const auto v = takeValue();
            if (! v || v->empty())
            {
                error = "option " + arg + " needs a file name";
                return std::nullopt;
            }
            (arg == "--plot" ? o.plot : o.outDir) = *v;
            continue;
        }

        if (arg == "--codec")
        {
            const auto v = takeValue();
            if (! v || v->empty())
            {
                error = "option --codec needs a list such as aac,opus:96k";
                return std::nullopt;
            }
            auto list = parseCodecList (*v, error);
            if (! list)
                return std::nullopt;
            o.codecs.insert (o.codecs.end(), list->begin(), list->end());
            continue;
        }

        const auto found = valueOptions().find (arg);
        if (found == valueOptions().end())
        {
            error = "unknown option " + arg + " (see --help)";
            return std::nullopt;
        }

        const auto text = takeValue();
        if (! text)
        {
            error = "option " + arg + " needs a value";
            return std::nullopt;
        }
        const auto v = number (*text);
        const auto& range = found->second;
        if (! v || *v < range.lo || *v > range.hi || (range.whole && ! bw::exactlyEqual (std::floor (*v), *v)))
        {
            error = "option " + arg + ": '" + *text + "' is not " + (range.whole ? "a whole number" : "a number")
                  + " from " + rangeText (range);
            return std::nullopt;
        }

        if (arg == "--gain") { o.gainDb = *v; gainGiven = true; }
        else if (arg == "--ceiling") o.ceilingDb = *v;
        else if (arg == "--target-lufs") o.targetLufs = *v;
        else if (arg == "--block") o.block = (int) *v;
        else if (arg == "--bits")
        {
            if (const int bits = (int) *v; bits != 16 && bits != 24 && bits != 32)
            {
                error = "option --bits: '" + *text + "' is not 16, 24 or 32";
                return std::nullopt;
            }
            o.bits = (int) *v;
        }
        else o.jobs = (int) *v;
    }

    if (demo && analyze)
    {
        error = "options --demo and --analyze cannot be used together";
        return std::nullopt;
    }
    if (o.targetLufs && gainGiven)
    {
        error = "options --gain and --target-lufs cannot be used together: the target chooses the gain";
        return std::nullopt;
    }
    if (o.targetLufs && o.bypass)
    {
        error = "options --bypass and --target-lufs cannot be used together";
        return std::nullopt;
    }

    if (o.codecSafe && o.codecs.empty())
    {
        error = "option --codec-safe needs --codec LIST: the codecs to keep under the ceiling";
        return std::nullopt;
    }
    if (o.codecSafe && o.bypass)
    {
        error = "options --bypass and --codec-safe cannot be used together: bypassed, the ceiling does nothing";
        return std::nullopt;
    }
    if (o.codecSafe && analyze)
    {
        error = "--analyze writes nothing: --codec-safe needs an OUTPUT to render";
        return std::nullopt;
    }

    if (analyze)
    {
        if (positional.empty() || ! o.outDir.empty() || ! o.plot.empty())
        {
            error = positional.empty() ? "--analyze needs at least one INPUT"
                                       : "--analyze writes nothing: drop --out-dir and --plot";
            return std::nullopt;
        }
        o.mode = Options::Mode::analyze;
        o.inputs = positional;
        return o;
    }

    if (demo)
    {
        if (positional.size() != 1 || ! o.outDir.empty())
        {
            error = "--demo takes exactly one OUTPUT file";
            return std::nullopt;
        }
        o.mode = Options::Mode::demo;
        o.output = positional[0];
        return o;
    }

    if (! o.outDir.empty())
    {
        if (positional.empty())
        {
            error = "--out-dir needs at least one INPUT";
            return std::nullopt;
        }
        if (! o.plot.empty() && positional.size() > 1)
        {
            error = "--plot draws one file: use it with a single INPUT";
            return std::nullopt;
        }
        o.mode = Options::Mode::batch;
        o.inputs = positional;
        return o;
    }

    if (positional.size() != 2)
    {
        error = positional.size() < 2 ? "expected INPUT and OUTPUT (see --help)"
                                      : "too many file names: give INPUT OUTPUT, or --out-dir DIR for several inputs";
        return std::nullopt;
    }
    o.mode = Options::Mode::single;
    o.inputs = { positional[0] };
    o.output = positional[1];
    return o;
}

const char* usageText()
{
    return "usage: crestel-render [options] INPUT OUTPUT\n"
           "       crestel-render [options] --out-dir DIR INPUT...   (batch; -j N files at once)\n"
           "       crestel-render [options] --demo OUTPUT            (the built-in drum loop as input)\n"
           "       crestel-render --analyze INPUT...                 (measure only, write nothing)\n"
           "\n"
           "Runs audio files through Velmora Crestel Lite. Reads WAV, AIFF, FLAC and Ogg Vorbis (mono or\n"
           "stereo); writes WAV or FLAC by the output's extension, aligned with the input.\n"
           "\n"
           "  --gain DB          drive into the limiter, 0 to 24 (default 6)\n"
           "  --ceiling DB       true-peak ceiling, -12 to 0 (default -1)\n"
           "  --bypass           pass the audio through untouched (still aligned)\n"
           "  --target-lufs L    choose the gain that brings the output to L LUFS integrated\n"
           "  --bits 16|24|32    output sample format (16 is dithered, 32 is float; FLAC takes 16 or 24);\n"
           "                     default: the input's (float input gives 32, or 24 in FLAC)\n"
           "  --block N          host block size in samples (default 512)\n"
           "  --out-dir DIR      batch: write each INPUT into DIR under its own name\n"
           "  -j N               batch: render N files at once (default 1)\n"
           "  --json             one JSON report per file on stdout; a failure prints {\"error\": ...}\n"
           "  --plot FILE.png    draw levels, ceiling, gain reduction and short-term loudness\n"
           "  --codec LIST       also measure each output (or --analyze input) after a round trip through\n"
           "                     lossy codecs: NAME[:BITRATE],... with NAME aac (256k), opus (128k),\n"
           "                     mp3 (320k) or vorbis (q6); e.g. --codec aac,opus:96k,vorbis:q4\n"
           "  --codec-safe       with --codec: lower the ceiling (to 0.05 dB, down to -12) until every\n"
           "                     codec's decoded true peak is at or under the --ceiling asked\n"
           "  --quiet            print nothing but errors\n"
           "  --help, --version\n";
}

} // namespace render
