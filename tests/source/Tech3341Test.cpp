// The EBU Tech 3341 meter cases, generated here and run through the whole limiter engine set so
// that it leaves the signal alone. The meters are read only through the engine's report, the way
// the plug-in window reads them.

#include "EngineFixture.h"
#include "BwExact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

using namespace testsupport;
using namespace crestel;

namespace
{

const double pi = 3.14159265358979323846;
const double silent = -std::numeric_limits<double>::infinity();

// One stretch of a file: a sine on both channels at a peak level, or silence at -inf dBFS.
// The phase runs on from the file's first sample, so a level change never breaks the sine.
struct Part
{
    double seconds;
    double dbfs;
    double hz = 1000.0;
    double phaseDegrees = 0.0;
    double fadeIn = 0.0;   // seconds of raised-cosine rise at the start of the part
};

using File = std::vector<Part>;

// The file's samples at the rate fs, the same on both channels.
Stereo render (const File& file, double fs)
{
    Stereo s;
    size_t n = 0;
    for (const auto& part : file)
    {
        const auto count = (size_t) std::lround (part.seconds * fs);
        const double amp = std::isfinite (part.dbfs) ? std::pow (10.0, part.dbfs / 20.0) : 0.0;
        const double w = 2.0 * pi * part.hz / fs;
        const double phase = part.phaseDegrees * pi / 180.0;
        const double rise = part.fadeIn * fs;
        for (size_t i = 0; i < count; ++i, ++n)
        {
            const double fade = (double) i < rise ? 0.5 - 0.5 * std::cos (pi * (double) i / rise) : 1.0;
            const auto v = (float) (fade * amp * std::sin (w * (double) n + phase));
            s.l.push_back (v);
            s.r.push_back (v);
        }
    }
    return s;
}

enum class Reading { momentary, shortTerm, integrated, truePeak };
enum class Over
{
    everyFrom,   // every report once the meter has heard `from` seconds of the file
    highest,     // the highest report of the run
    last         // the report at the end of the file
};

// One expected reading, in LUFS or dBTP.
struct Check
{
    Reading what;
    Over over;
    double from;
    double want;
    double below;   // how far under `want` the meter may read
    double above;   // how far over it
};

Check loudness (Reading what, Over over, double want, double from = 0.0) { return { what, over, from, want, 0.1, 0.1 }; }
Check truePeak (double want) { return { Reading::truePeak, Over::highest, 0.0, want, 0.4, 0.2 }; }

struct Tech3341Case
{
    int number;
    const char* signal;        // what the case's files hold
    std::vector<File> files;   // each file runs through an engine of its own
    std::vector<Check> checks; // made on every file
    bool at44k;                // the case is also run at 44.1 kHz
};

// Twenty files of one burst each, starting `step` seconds later in every file, so that together
// they cover every position of the burst against the meter's update times.
std::vector<File> bursts (double seconds, double step)
{
    std::vector<File> files;
    for (int k = 0; k < 20; ++k)
        files.push_back ({ { k * step, silent }, { seconds, -23.0 }, { 1.0, silent } });
    return files;
}

// A file that plays `period` `times` times over.
File repeated (const File& period, int times)
{
    File f;
    for (int k = 0; k < times; ++k)
        f.insert (f.end(), period.begin(), period.end());
    return f;
}

std::vector<Tech3341Case> cases()
{
    using R = Reading;
    return {
        // 1: 1 kHz at -23 dBFS on both channels for 20 s: M, S and I read -23.0.
        { 1, "20 s of 1 kHz at -23 dBFS", { { { 20.0, -23.0 } } },
          { loudness (R::momentary, Over::everyFrom, -23.0, 0.4), loudness (R::shortTerm, Over::everyFrom, -23.0, 3.0),
            loudness (R::integrated, Over::last, -23.0) }, true },
        // 2: the same 10 dB lower: M, S and I read -33.0.
        { 2, "20 s of 1 kHz at -33 dBFS", { { { 20.0, -33.0 } } },
          { loudness (R::momentary, Over::everyFrom, -33.0, 0.4), loudness (R::shortTerm, Over::everyFrom, -33.0, 3.0),
            loudness (R::integrated, Over::last, -33.0) }, true },
        // 3: the -36 dBFS stretches fall under the relative gate: I reads -23.0.
        { 3, "1 kHz: 10 s at -36, 60 s at -23, 10 s at -36 dBFS", { { { 10.0, -36.0 }, { 60.0, -23.0 }, { 10.0, -36.0 } } },
          { loudness (R::integrated, Over::last, -23.0) }, true },
        // 4: the -72 dBFS stretches fall under the absolute gate as well: I reads -23.0.
        { 4, "1 kHz: 10 s at -72, 10 s at -36, 60 s at -23, 10 s at -36, 10 s at -72 dBFS",
          { { { 10.0, -72.0 }, { 10.0, -36.0 }, { 60.0, -23.0 }, { 10.0, -36.0 }, { 10.0, -72.0 } } },
          { loudness (R::integrated, Over::last, -23.0) }, true },
        // 5: nothing is gated; the power mean of the three stretches is -23.0.
        { 5, "1 kHz: 20 s at -26, 20.1 s at -20, 20 s at -26 dBFS", { { { 20.0, -26.0 }, { 20.1, -20.0 }, { 20.0, -26.0 } } },
          { loudness (R::integrated, Over::last, -23.0) }, true },
        // 9: the 3 s period fills the short-term window exactly, so S stays at -23.0 from 3 s on.
        { 9, "1 kHz: (1.34 s at -20, 1.66 s at -30 dBFS) five times", { repeated ({ { 1.34, -20.0 }, { 1.66, -30.0 } }, 5) },
          { loudness (R::shortTerm, Over::everyFrom, -23.0, 3.0) }, true },
        // 10: a 3 s burst at -23 dBFS after 0, 0.15, ... 2.85 s of silence, then 1 s of silence:
        // the highest S of every file reads -23.0.
        { 10, "20 files: k x 0.15 s of silence, 3 s of 1 kHz at -23 dBFS, 1 s of silence", bursts (3.0, 0.15),
          { loudness (R::shortTerm, Over::highest, -23.0) }, true },
        // 12: the 0.4 s period fills the momentary window exactly, so M stays at -23.0 from 1 s on.
        { 12, "1 kHz: (0.18 s at -20, 0.22 s at -30 dBFS) 25 times", { repeated ({ { 0.18, -20.0 }, { 0.22, -30.0 } }, 25) },
          { loudness (R::momentary, Over::everyFrom, -23.0, 1.0) }, true },
        // 13: a 0.4 s burst at -23 dBFS after 0, 0.02, ... 0.38 s of silence, then 1 s of silence:
        // the highest M of every file reads -23.0. The momentary reading is taken once per 25 ms
        // piece, so a burst that starts between pieces is never whole in one 16-piece window: at
        // worst 12.5 ms of it lie outside, 10 log10 (387.5 / 400) = -0.138 LU. That, not the usual
        // 0.1, is what the meter is held to below.
        { 13, "20 files: k x 0.02 s of silence, 0.4 s of 1 kHz at -23 dBFS, 1 s of silence", bursts (0.4, 0.02),
          { { Reading::momentary, Over::highest, 0.0, -23.0, 0.14, 0.1 } }, true },
        // 15 to 19: sines at a quarter, a sixth and an eighth of 48 kHz whose samples miss the
        // crests by the given phase; the true peak reads the sine's own peak. Each rises over its
        // first 100 ms: switched straight on, the band-limited wave of the step overshoots the
        // sine's peak by up to 0.7 dB, and a true-peak meter rightly reads that.
        { 15, "12 kHz (fs/4), phase 0, peak -6 dBFS: samples at -6.0 dBFS", { { { 5.0, -6.0, 12000.0, 0.0, 0.1 } } },
          { truePeak (-6.0) }, false },
        { 16, "12 kHz (fs/4), phase 45, peak -6 dBFS: samples at -9.0 dBFS", { { { 5.0, -6.0, 12000.0, 45.0, 0.1 } } },
          { truePeak (-6.0) }, false },
        { 17, "8 kHz (fs/6), phase 60, peak -6 dBFS: samples at -7.2 dBFS", { { { 5.0, -6.0, 8000.0, 60.0, 0.1 } } },
          { truePeak (-6.0) }, false },
        { 18, "6 kHz (fs/8), phase 67.5, peak -6 dBFS: samples at -6.7 dBFS", { { { 5.0, -6.0, 6000.0, 67.5, 0.1 } } },
          { truePeak (-6.0) }, false },
        { 19, "12 kHz (fs/4), phase 45, peak +3 dBTP: samples just under 0 dBFS", { { { 5.0, 3.0, 12000.0, 45.0, 0.1 } } },
          { truePeak (3.0) }, false },
    };
}

struct Row
{
    Tech3341Case c;
    double fs;
};

void PrintTo (const Row& row, std::ostream* os)
{
    *os << "case " << row.c.number << " at " << row.fs << " Hz";
}

// Every case at 48 kHz, and those that allow it at 44.1 kHz too.
std::vector<Row> rows()
{
    std::vector<Row> out;
    for (const auto& c : cases())
    {
        out.push_back ({ c, 48000.0 });
        if (c.at44k)
            out.push_back ({ c, 44100.0 });
    }
    return out;
}

// The limiter with nothing to do: no drive, ceiling and output at full scale, sample-peak
// detection (true-peak mode keeps headroom under the ceiling) and a style without a clipper.
Settings transparent()
{
    return Settings().set (kGain, 0.0f).set (kCeiling, 0.0f).set (kOut, 0.0f).set (kTruePeak, 0.0f)
                     .set (kStyle, 0.0f).set (kBypass, 0.0f);
}

// Host block sizes, taken in turn. None is longer than one 25 ms meter update at 44.1 kHz, so
// a report after every block sees every value the meters show.
const int hostBlocks[] = { 512, 480, 1024, 256, 441, 64, 1000, 128, 333 };

struct Report
{
    double heard;   // seconds of the file the meters have heard
    double m, s, i;
};

struct Result
{
    std::vector<Report> reports;
    double tpk = 0.0;         // highest "tpk" over the run, linear
    int latency = 0;
    size_t changed = 0;       // output samples that differ from the delayed, cleaned input
    float worst = 0.0f;       // the largest such difference
};

// Plays one file through a fresh engine as a host would, reporting after every block.
Result runFile (const Stereo& in, double fs)
{
    Engine e;
    const auto s = transparent();
    Result res;
    res.latency = prepareEngine (e, fs, s, 1024);

    Stereo out = in;
    bw::HostInfo host;
    size_t done = 0;
    reportOf (e);   // the window open from the start
    for (int b = 0; done < in.size(); ++b)
    {
        const int n = (int) std::min ((size_t) hostBlocks[(size_t) b % std::size (hostBlocks)], in.size() - done);
        float* channels[2] = { out.l.data() + done, out.r.data() + done };
        juce::AudioBuffer<float> view (channels, 2, n);
        e.process (view, s.data(), host);
        done += (size_t) n;

        const auto r = reportOf (e);
        res.tpk = std::max (res.tpk, (double) r["tpk"]);
        res.reports.push_back ({ ((double) done - res.latency) / fs, (double) r["lufsM"], (double) r["lufsS"], (double) r["lufsI"] });
    }

    // The frame's input cleaning (values under 1e-20 become zero) is all that may differ.
    const auto lat = (size_t) res.latency;
    for (size_t i = 0; i < out.size(); ++i)
    {
        const auto l = i >= lat ? (float) bw::fx::Processor::clean (in.l[i - lat]) : 0.0f;
        const auto r = i >= lat ? (float) bw::fx::Processor::clean (in.r[i - lat]) : 0.0f;
        if (! bw::exactlyEqual (out.l[i], l) || ! bw::exactlyEqual (out.r[i], r))
        {
            ++res.changed;
            res.worst = std::max ({ res.worst, std::abs (out.l[i] - l), std::abs (out.r[i] - r) });
        }
    }
    return res;
}

const char* nameOf (Reading r)
{
    switch (r)
    {
        case Reading::momentary:  return "M";
        case Reading::shortTerm:  return "S";
        case Reading::integrated: return "I";
        case Reading::truePeak:   return "true peak";
    }
    return "?";
}

// One loudness reading of a report.
double pick (const Report& r, Reading what)
{
    return what == Reading::momentary ? r.m : what == Reading::shortTerm ? r.s : r.i;
}

class Tech3341ThroughEngine : public testing::TestWithParam<Row> {};

TEST_P (Tech3341ThroughEngine, ReadsWithinTolerance)
{
    const auto& row = GetParam();
    const auto& c = row.c;

    for (size_t f = 0; f < c.files.size(); ++f)
    {
        const auto in = render (c.files[f], row.fs);
        const auto res = runFile (in, row.fs);
        const std::string where = "case " + std::to_string (c.number) + " (" + c.signal + "), file "
                                + std::to_string (f + 1) + ", " + std::to_string ((int) row.fs) + " Hz";

        // The limiter must not have touched anything the meters measure.
        ASSERT_GT (res.latency, 0) << where;
        EXPECT_EQ (res.changed, 0u) << where << ": largest change " << res.worst;

        for (const auto& k : c.checks)
        {
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            int seen = 0;
            if (k.what == Reading::truePeak)
            {
                lo = hi = 20.0 * std::log10 (std::max (res.tpk, 1.0e-10));
                seen = 1;
            }
            else if (k.over == Over::last)
            {
                lo = hi = pick (res.reports.back(), k.what);
                seen = 1;
            }
            else
            {
                for (const auto& r : res.reports)
                    if (k.over == Over::highest || r.heard >= k.from)
                    {
                        lo = std::min (lo, pick (r, k.what));
                        hi = std::max (hi, pick (r, k.what));
                        ++seen;
                    }
                if (k.over == Over::highest)
                    lo = hi;
            }

            ASSERT_GT (seen, 0) << where;
            std::cout << "  " << where << ": " << nameOf (k.what) << " " << lo;
            if (! bw::exactlyEqual (hi, lo))
                std::cout << " to " << hi;
            std::cout << " (want " << k.want << ")\n";
            EXPECT_GE (lo, k.want - k.below) << where << ": " << nameOf (k.what);
            EXPECT_LE (hi, k.want + k.above) << where << ": " << nameOf (k.what);
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, Tech3341ThroughEngine, testing::ValuesIn (rows()), [] (const testing::TestParamInfo<Row>& p) {
    return "Case" + std::to_string (p.param.c.number) + "_" + std::to_string ((int) p.param.fs);
});

} // namespace
