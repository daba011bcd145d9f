#pragma once

#include "BwFx.h"
#include "CrestelClipper.h"
#include "CrestelLoudness.h"
#include "CrestelPeak.h"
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

    /** A sliding maximum over the last `hold` samples of a monotonic queue. */
    struct Tallest
    {
        std::vector<double> v;        // values, oldest first from head
        std::vector<int64_t> tm;      // their sample times
        int64_t head = 0;
        int64_t tail = 0;

        void resize (int size);
        void clear() { head = tail = 0; }
        /** Adds the value for sample time `now` and returns the tallest of the last `hold`.
            Written here so that the gain computer's loop has it inline. */
        double push (double value, int64_t now, int hold, int mask)
        {
            while (tail > head && v[(size_t) ((tail - 1) & mask)] <= value)
                --tail;
            v[(size_t) (tail & mask)] = value;
            tm[(size_t) (tail & mask)] = now;
            ++tail;
            while (tm[(size_t) (head & mask)] <= now - hold)
                ++head;
            return v[(size_t) (head & mask)];
        }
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

protected:
    void start() override;
    void reset() override;
    int latencyFor() override;
    void run (double* left, double* right, int n) override;
    void extra (juce::DynamicObject& out) override;
    void after (const float* left, const float* right, int n) override;
    void faceSetting (const juce::String& k, const juce::var& v) override;
    void other (const juce::var& m) override;

private:
    void sizeChain (Chain& c);
    void clearChain (Chain& c);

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

    Peak tpL, tpR;                 // true-peak measures of the gain computer
    Tallest talL, talR;            // top-band sliding maxima
    int64_t ht = 0;                // their common sample counter
    int AH = 185;                  // top-band hold length

    ClipStage clip;
    Loudness loud;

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
