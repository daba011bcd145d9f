#pragma once

#include "BwFx.h"
#include "CrestelClipper.h"
#include "CrestelLoudness.h"
#include "CrestelPeak.h"
#include "CrestelReport.h"
#include "CrestelSettings.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace crestel
{

/** The look-ahead limiter on the effect frame. All levels inside are fractions of the ceiling. */
class Engine : public bw::fx::Processor
{
public:
    /** One channel's gain computer: the request ring, the sliding minimum, the release and the
        moving averages that shape the ramp. */
    struct Chain
    {
        std::vector<double> rq;       // gain requests by sample time
        std::vector<double> qv;       // sliding-minimum queue values
        std::vector<double> b1;       // first moving average ring
        std::vector<double> b2;       // second moving average ring
        std::vector<int64_t> qi;      // sample times of the queue entries
        int64_t qh = 0;               // queue head (oldest)
        int64_t qt = 0;               // queue tail (one past the newest)
        double e = 1.0;               // held gain after the release
        double slow = 1.0;            // slow follower of the held gain
        double g = 1.0;               // last gain handed out
        double s1 = 1.0;              // running sum of b1
        double s2 = 1.0;              // running sum of b2
        int p1 = 0;                   // write position in b1
        int p2 = 0;                   // write position in b2
    };

    /** The tallest of the last `hold` values of two channels, found without a branch on the values:
        they come in blocks of `hold`, and a window's tallest is the larger of the current block's
        maximum so far and the previous block's maximum from the same position to its end. */
    struct Tallest
    {
        std::vector<double> cur;      // the current block's values, left and right side by side
        std::vector<double> rest;     // the previous block's maxima from each position on, then 0
        double runL = 0.0;            // the current block's maxima so far
        double runR = 0.0;
        int pos = 0;                  // position in the current block
        int hold = 1;

        /** Sizes the blocks for windows of `length` values and forgets every value. */
        void resize (int length);
        /** Forgets every value: those before the next count as 0. */
        void clear();
        /** Takes n values of each channel (0 or more) and writes the tallest of the last `hold`
            after each; the outputs may be the inputs. */
        void push (const double* inL, const double* inR, int n, double* outL, double* outR);
    };

    Engine();

    /** Returns the gain side to no reduction and restarts the sample counter. */
    void clearControl();
    /** One sample of one channel's gain computer: takes the newest request, returns the gain
        for the sample now leaving the delay line. */
    double gainFor (Chain& chain, double request);

    /** The lengths of the moving averages in force. */
    std::pair<int, int> averages() const { return { S1, S2 }; }
    /** The look-ahead in force, in samples. */
    int lookAhead() const { return la; }

    /** The delay of the clipper stage: the oversampler's 80 plus one of the correction. */
    static constexpr int clipDelay = 81;

    /** Takes the limiter's readings: peaks and reductions restart from nothing. Message thread. */
    Meters takeMeters();
    /** The face's settings in force. */
    FaceSettings faceSettings() const { return { match.load (std::memory_order_relaxed) }; }
    /** Applies the face's settings from the next block on. */
    void setFaceSettings (const FaceSettings& f) { match.store (f.match, std::memory_order_relaxed); }
    /** Restarts the integrated loudness at the next chunk. */
    void resetLoudness() { resetRequest.store (true); }
    /** Whether the output true peak is read at all; while it is, it is measured only while
        reports are taken, from the first report after a quiet spell on. */
    void readOutputPeak (bool read) override { peakRead.store (read, std::memory_order_relaxed); }

    /** Audio time without a report after which the output true peak is no longer measured. */
    static constexpr double unreadSeconds = 1.0;

    // Meters shared with the message thread; each is taken or read whole.
    std::atomic<float> grMin { 1.0f };     // lowest gain since the last report
    std::atomic<float> clipMin { 1.0f };   // lowest clipper gain since the last report
    std::atomic<float> inLvl { 0.0f };     // highest driven input peak since the last report
    std::atomic<float> tpk { 0.0f };       // highest output true peak since the last report
    std::atomic<float> lufsM { -200.0f };
    std::atomic<float> lufsS { -200.0f };
    std::atomic<float> lufsI { -200.0f };
    std::atomic<int> safety { 0 };         // samples caught by the last-resort clamp, ever
    std::atomic<bool> match { false };     // bring the output back down by the gain
    std::atomic<bool> resetRequest { false };   // restart the integrated loudness
    std::atomic<bool> peakRead { true };   // the reports' output true peak is read at all
    std::atomic<bool> reported { false };  // a report was taken since the audio thread last looked

protected:
    void start() override;
    void reset() override;
    int latencyFor() override;
    void changed() override { stale = latencyStale = true; }
    void run (double* left, double* right, int n) override;
    void extra (juce::DynamicObject& out) override;
    void after (const float* left, const float* right, int n) override;
    void faceSetting (const juce::String& k, const juce::var& v) override;
    void other (const juce::var& m) override;

private:
    /** The drive and output factor at the start and end of a block. */
    struct Glide
    {
        double dn0, dn1, post0, post1;
    };

    struct Law;     // the gain computer's constants for a block
    struct Live;    // one chain's state, held in locals for a block
    struct Block;   // a block's settings for its samples

    /** What a block's samples leave for the meters. */
    struct Tally
    {
        double lowest = 1.0;       // lowest gain
        double lowestClip = 1.0;   // lowest clipper gain
        double highest = 0.0;      // highest driven input peak
        int caught = 0;            // samples caught by the last-resort clamp
    };

    void sizeChain (Chain& c);
    void clearChain (Chain& c);

    // The steps of run, in order. Once per block:
    /** Works out the block's settings: delay, ramp, release, levels, knee, link and clipper mode. */
    Block begin (int n);
    /** Takes the look-ahead, true-peak mode and clipper stage asked for once the frame's delay fits them. */
    void settleDelay (const Style& row);
    /** Sets the ramp's moving averages, the request delay and the window; returns the ramp length. */
    int shapeRamp (const Style& row);
    /** Sets the release coefficients. */
    void setRelease (const Style& row);
    /** Moves the drive and output factor a block's step towards the settings. */
    Glide glideLevels (int n);
    // Then for each stretch of the block, its m samples from `from` on:
    /** Drives the stretch, through the clipper stage, into the delay line at wp. */
    void drive (const Block& b, const double* left, const double* right, int from, int m, int wp, Tally& tally);
    /** The peaks the gain requests are made from, for the m samples from `first` in the line. */
    void measure (const Block& b, int first, int m);
    /** Requests, stereo link, the gain computer from sample time t on, and the delayed samples out
        under the clamp, into left and right. */
    void applyGains (const Block& b, Live& g0, Live& g1, double* left, double* right, int from, int m, int first,
                     int64_t t, Tally& tally);
    // And after the stretches:
    /** Resets the engine when its state has run away. */
    void checkNumbers();
    /** Hands the block's readings to the meters. */
    void tellMeters (const Tally& tally);
    /** Whether the output true peak is measured for the next n samples: while it is read and a
        report came within the last second. Audio thread, once per chunk. */
    bool outputPeakWanted (int n);

    int RB = 1024;                 // ring size
    int RM = 1023;                 // ring mask
    std::vector<double> bL, bR;    // delay lines, each sample written twice
    int w = 0;                     // delay line write position
    Chain c0, c1;
    int64_t t = 0;                 // gain computer sample counter
    int la = 0;                    // look-ahead in force
    bool tpOn = false;             // true-peak measure in force
    bool preOn = false;            // clipper stage in force
    int S1 = 1, S2 = 1;            // moving average lengths
    double i1 = 1.0, i2 = 1.0;
    int q = 0;                     // delay of the requests before the window
    int Wm = 3;                    // window length
    double aF = 1.0, kF = 1.0, aX = 0.0, aSA = 0.0, aSR = 0.0;   // release coefficients
    bool autoOn = false;
    bool linear = false;
    double dn = -1.0;              // drive over ceiling, gliding; -1 until the first block
    double post = -1.0;            // output factor, gliding
    double kLo = 1.0, kHi = 1.0, kneeDb = 0.0;   // knee of the current block

    // What begin works out from the settings, the look-ahead and the true-peak mode, kept until
    // one of them changes, so that a block costs no exp or pow while nothing moves.
    bool stale = true;             // the settings changed since the figures below were made
    bool latencyStale = true;      // the same for latencyMade
    int latencyMade = 0;           // latencyFor's answer for the settings in force
    int laMade = -1;               // the look-ahead they were made for
    bool tpMade = false;           // the true-peak mode they were made for
    int rampMade = 1;              // the ramp length
    double roomMade = 1.0;         // the headroom factor on true-peak readings
    double driveMade = 1.0;        // GAIN, linear
    double ceilMade = 1.0;         // CEILING, linear

    Peak tpL, tpR;                 // true-peak measures of the gain computer
    Tallest tall;                  // top-band sliding maxima
    int AH = 185;                  // top-band hold length

    ClipStage clip;
    Loudness loud;
    int unread = 0;                // samples since the audio thread last saw a report, held at unreadLimit
    int unreadLimit = 48000;       // unreadSeconds in samples
    bool peakOn = false;           // the output true peak is being measured

    // A chunk is worked through in stretches, stage by stage: the true-peak side does not
    // depend on the gain, so it runs ahead of the gain computer for the whole stretch.
    // The arrays are fixed in size: a longer chunk is taken in several stretches.
    static constexpr int stretch = chunk;
    double bandL[stretch], bandR[stretch];   // top bands
    double cutL[stretch], cutR[stretch];     // samples less their top band, into the measures
    double readL[stretch], readR[stretch];   // the measures' readings
    double peakL[stretch], peakR[stretch];   // the peaks the gain requests are made from
};

} // namespace crestel
