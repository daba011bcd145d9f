#include "CodecSafe.h"

#include <algorithm>
#include <cstdio>

namespace render
{
namespace
{
    constexpr double maxStepDb = 1.0;   // the most one step down may lower the ceiling

    std::string dbText (double v)
    {
        char text[32];
        std::snprintf (text, sizeof (text), "%.2f", v);
        return text;
    }
}

double worstMargin (const std::vector<CodecFigures>& figures, double ceilingDb)
{
    // With no figures the result is -1000, which reads as far under the ceiling.
    double worst = -1000.0;
    for (const auto& f : figures)
        worst = std::max (worst, f.truePeakDb - ceilingDb);
    return worst;
}

CeilingChoice searchCeiling (double askedDb, double floorDb, double toleranceDb, const CeilingTrialFn& trial)
{
    CeilingChoice choice;
    auto run = [&] (double c, bool full)
    {
        ++choice.trials;
        return trial (c, full);
    };
    auto stop = [&] (const std::string& why)
    {
        choice.found = false;
        choice.message = why;
        return choice;
    };

    // Only this trial asks for the full set of figures, so its margin and codec name are the worst
    // of them all.
    auto first = run (askedDb, true);
    if (first.result == CeilingTrial::Result::failed || first.result == CeilingTrial::Result::unreachable)
        return stop (first.message);
    if (first.result == CeilingTrial::Result::under)
    {
        choice.found = true;
        choice.ceilingDb = askedDb;
        return choice;
    }

    // Step down until every codec is under.
    double hi = askedDb, hiMargin = first.marginDb;
    double lo = 0.0, loMargin = 0.0;
    // A codec's overshoot mostly follows the ceiling, but an encoder can also throw a burst at one
    // ceiling and not at the next (FFmpeg's AAC does), so no single step goes down more than maxStepDb.
    auto stepFor = [&] (double margin) { return std::clamp (margin + 0.4 * toleranceDb, 0.25, maxStepDb); };
    // With a tolerance of 0.1, a margin of 0.3 steps down 0.34 dB, one of 0.05 is raised to 0.25,
    // and one of 2.0 is held to 1.0.
    double c = std::max (floorDb, askedDb - stepFor (first.marginDb));
    for (;;)
    {
        const auto t = run (c, false);
        if (t.result == CeilingTrial::Result::failed)
            return stop (t.message);
        if (t.result == CeilingTrial::Result::unreachable)
            return stop (t.message + ", and the ceiling must come down to " + dbText (c) + " dB or lower to keep "
                         + first.worstCodec + " at or under " + dbText (askedDb) + " dBTP: both cannot be met");
        if (t.result == CeilingTrial::Result::under)
        {
            lo = c, loMargin = t.marginDb;
            break;
        }
        // Steps are clamped to the floor, so the floor itself has been tried before the search
        // gives up.
        if (c <= floorDb)
            return stop ("no ceiling down to " + dbText (floorDb) + " dB keeps " + t.worstCodec + " at or under "
                         + dbText (askedDb) + " dBTP: at " + dbText (floorDb) + " dB it decodes "
                         + dbText (t.marginDb) + " dB over");
        hi = c, hiMargin = t.marginDb;
        c = std::max (floorDb, c - stepFor (t.marginDb));
    }

    // Narrow the bracket; lo is always a ceiling that was rendered and found under.
    bool halve = false;
    while (hi - lo > toleranceDb)
    {
        const double width = hi - lo;
        double next = (lo + hi) * 0.5;
        // With lo -1.4 (margin -0.2), hi -1.0 (margin 0.2) and a tolerance of 0.1, the line
        // crosses zero at -1.2 and the next trial is -1.15.
        if (! halve && hiMargin > loMargin)
            next = lo + (0.0 - loMargin) * width / (hiMargin - loMargin) + 0.5 * toleranceDb;
        // Staying half a tolerance from both ends makes the bracket shrink on each pass, so the
        // loop ends.
        next = std::clamp (next, lo + 0.5 * toleranceDb, hi - 0.5 * toleranceDb);

        const auto t = run (next, false);
        if (t.result == CeilingTrial::Result::failed)
            return stop (t.message);
        // An unreachable ceiling also becomes the upper end, but it has no measured margin, so the
        // previous one is kept.
        if (t.result == CeilingTrial::Result::under)
            lo = next, loMargin = t.marginDb;
        else
            hi = next, hiMargin = t.result == CeilingTrial::Result::over ? t.marginDb : hiMargin;
        halve = hi - lo > 0.5 * width;
    }

    choice.found = true;
    choice.ceilingDb = lo;
    return choice;
}

} // namespace render
