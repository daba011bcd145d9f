#pragma once

#include "BwOversampler.h"

#include <cmath>

namespace crestel
{

/** What the soft (Loud) curve takes off v: nothing up to 0.5, then the rest bends towards 1.4. */
double softCut (double v);
/** Antiderivative of softCut: even in v, zero at 0. */
double softF (double v);
/** What the transient (Punch) curve at clip level 1 takes off v: flat at 1, at most 0.369 of v. */
double transientCut (double v);
/** Antiderivative of transientCut: even in v, zero at 0. */
double transientF (double v);

/** Links the transient cuts of two channels: the quieter one is turned down by the louder one's
    ratio, by no more than 0.369 of itself; equal channels keep their own. */
void linkCuts (double l4, double r4, double ol, double orr, double& dl, double& dr);

/** A curve on one channel with its corner averaged between samples (first-order antiderivative
    anti-aliasing) and an 8-tap correction that gives back the top the averaging rolls off. */
struct Adaa
{
    double x1 = 0.0;        // previous input of the curve
    double F1 = 0.0;        // antiderivative of the curve at x1
    double z[8] {};         // ring of averaged values, for the correction
    int zi = 0;             // write position in z, 0 to 7
    bool valid = false;     // F1 has been worked out for x1

    // Correction taps from the centre outwards (each used twice, the filter being symmetric), and
    // the factor that makes their DC gain exactly 1.
    static constexpr double tap[4] = { 0.7368669226425726, -0.30801216332569653,
                                       0.08130957840902053, -0.010165467411389073 };
    static constexpr double norm = 1.0 / (2.0 * (tap[0] + tap[1] + tap[2] + tap[3]));

    /** All fields 0, not valid. */
    void clear();

    /** The averaged, corrected value of curve f (antiderivative F) for input x, 4 inputs late. */
    template <typename Curve, typename Integral>
    double flat (double x, Curve f, Integral F);
};

template <typename Curve, typename Integral>
double Adaa::flat (double x, Curve f, Integral F)
{
    if (! valid)
    {
        F1 = F (x1);
        valid = true;
    }

    const double d = x - x1;
    const double Fx = F (x);
    // Two inputs this close would give 0 / 0: the curve at their mean is the same limit.
    const double y = std::abs (d) > 1e-5 ? (Fx - F1) / d : f ((x + x1) / 2);
    x1 = x;
    F1 = Fx;

    z[zi] = y;
    const double out = (tap[0] * (z[(zi - 3) & 7] + z[(zi - 4) & 7])
                        + tap[1] * (z[(zi - 2) & 7] + z[(zi - 5) & 7])
                        + tap[2] * (z[(zi - 1) & 7] + z[(zi - 6) & 7])
                        + tap[3] * (z[zi] + z[(zi - 7) & 7]))
                       * norm;
    zi = (zi + 1) & 7;
    return out;
}

/** The clipper in front of the limiter: the input delayed by 81 samples plus what the soft or the
    linked transient curve takes off, worked out at four times the rate. Levels are in units of
    the ceiling. */
class ClipStage
{
public:
    enum class Mode { none, soft, transient, delayOnly };

    /** Delay of the stage in samples: 80 of the oversampler and 1 of the correction. */
    static constexpr int delay = 81;

    ClipStage();

    /** Clears the oversamplers, curves and rings; leaves the peak follower alone. */
    void clearClip();
    /** Clears the transient clipper's peak follower and its envelope. */
    void clearFollower();
    /** Works out the follower's hold and time constants for the sample rate. */
    void setRate (double fs);

    /** One sample of both channels: a and b become the delayed samples with the cut added, and
        lowestGain falls to the lowest gain the clipper asks for. Mode none does nothing. */
    void process (double& a, double& b, Mode mode, double& lowestGain);

    /** Flushes a follower that has died away to exact zeros. */
    void endBlock();

    /** The transient clipper's peak follower. */
    double getPk() const { return pk; }
    /** The follower's smoothed envelope. */
    double getEnv() const { return env; }
    /** The clip level the transient curve saw at the end of the last sample. */
    double getTPrev() const { return tPrev; }

private:
    double hard (double v, int ph, double tA, double tB);

    bw::fx::Oversampler osL;     // left channel at four times the rate
    bw::fx::Oversampler osR;     // right channel at four times the rate
    bw::fx::Oversampler osP;     // probe: the right channel's four-times samples ahead of the left's curve
    Adaa adL, adR;               // soft curve, left and right
    Adaa hdL, hdR;               // transient curve, left and right
    double pL[256];              // left input delay ring
    double pR[256];              // right input delay ring
    double pT[256];              // ring of clip levels, 1.0 when cleared
    int pw = 0;                  // write position of pL, pR, pT, 0 to 255
    double vR[4];                // the right channel's four-times samples of this sample
    double dR[4];                // what the transient curve takes off the right channel per phase
    double xl[4];                // left curve inputs of the last four phases
    double xr[4];                // right curve inputs of the last four phases
    double xt[4];                // clip levels of the last four phases
    int xi = 0;                  // position in xl, xr, xt, 0 to 3
    double tPrev = 1.0;          // clip level the curve saw at the end of the previous sample
    double pk = 0.0;             // peak follower of the transient clipper
    double env = 0.0;            // smoothed envelope of pk
    int hc = 0;                  // hold counter of the follower

    int holdN = 480;             // hold of the follower in samples (10 ms)
    double dec = 0.0;            // per-sample fall of pk once the hold has run out (30 ms)
    double rise = 0.0;           // per-sample rise of env (2 ms)
    double fall = 0.0;           // per-sample fall of env (60 ms)
};

} // namespace crestel
