#pragma once

#include "CrestelPeak.h"

namespace crestel
{

/** Loudness (BS.1770 momentary, short-term and gated integrated) and true peak of the
    limiter's output. Runs on the audio thread; process allocates nothing. */
class Loudness
{
public:
    /** Builds the K-weighting for the rate fs and clears every measure. */
    void start (double fs);

    /** Starts the integrated reading again; momentary and short-term carry on. */
    void resetIntegrated();

    /** Measures n samples of both output channels; returns their highest true peak, or 0
        without measuring it when `withPeak` is false. */
    double process (const float* left, const float* right, int n, bool withPeak = true);

    /** Clears the true-peak measures, to start them afresh. */
    void clearPeak();

    /** Momentary loudness in LUFS, -200 when there is nothing to measure. */
    double momentary() const { return lM; }
    /** Short-term loudness in LUFS, -200 when there is nothing to measure. */
    double shortTerm() const { return lS; }
    /** Gated integrated loudness in LUFS, -200 when there is nothing to measure. */
    double integrated() const { return lI; }

    /** Samples per 25 ms piece. */
    int pieceLength() const { return sub; }

private:
    static constexpr int pieces = 120;   // 3 s of 25 ms pieces
    static constexpr int bins = 800;     // 0.1 LU bins from -70 to +10 LUFS

    void closePiece();
    void gatingBlock (double M);

    simd::Weighting kw;       // the K-weighting's coefficients and state

    int sub = 1;              // samples per 25 ms piece
    int cnt = 0;              // samples in the current piece
    double ss = 0;            // summed weighted power of the current piece
    double E[pieces] = {};    // mean powers of the last 120 pieces
    int ep = 0;               // write position in E
    int eFill = 0;            // pieces since the start or the last reset, up to 16
    int eN = 0;               // pieces since the last gating block
    double hE[bins] = {};     // summed power of the gating blocks per bin
    double hN[bins] = {};     // number of gating blocks per bin
    double binE[bins] = {};   // each bin's centre power
    double lM = -200;         // momentary loudness
    double lS = -200;         // short-term loudness
    double lI = -200;         // integrated loudness
    Peak mL {};               // true peak of the left output
    Peak mR {};               // true peak of the right output

    // The true peaks run over a stretch of samples at a time, after its K-weighting.
    static constexpr int stretch = 128;
    double inL[stretch] {}, inR[stretch] {};   // the stretch's samples
};

} // namespace crestel
