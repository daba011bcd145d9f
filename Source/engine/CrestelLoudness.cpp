#include "CrestelLoudness.h"

#include <algorithm>
#include <cmath>

namespace crestel
{

namespace
{
    double toLufs (double power)
    {
        return power > 1e-20 ? -0.691 + 10.0 * std::log10 (power) : -200.0;
    }

    constexpr double pi = 3.14159265358979323846;

    // K-weighting design figures: the high shelf's centre, gain, Q and the exponent that sets its
    // gain at the centre; the high pass's corner and Q.
    constexpr double shelfCentreHz = 1681.974450955533;
    constexpr double shelfGainDb = 3.999843853973347;
    constexpr double shelfQ = 0.7071752369554196;
    constexpr double shelfBandExponent = 0.4996667741545416;
    constexpr double highPassCornerHz = 38.13547087602444;
    constexpr double highPassQ = 0.5003270373238773;

    // Filter state that is tiny or not finite would only slow the arithmetic or spread.
    void tidy (double& z)
    {
        if (! std::isfinite (z) || std::abs (z) < 1e-20)
            z = 0.0;
    }
}

void Loudness::start (double fs)
{
    // The BS.1770 pre-filter (high shelf) and RLB weighting (high pass), for any rate, from the
    // analogue designs behind the standard's 48 kHz coefficients.
    {
        const double K = std::tan (pi * shelfCentreHz / fs);
        const double Q = shelfQ;
        const double Vh = std::pow (10.0, shelfGainDb / 20.0);
        const double Vb = std::pow (Vh, shelfBandExponent);
        const double a0 = 1.0 + K / Q + K * K;
        kw.sb0 = (Vh + Vb * K / Q + K * K) / a0;
        kw.sb1 = 2.0 * (K * K - Vh) / a0;
        kw.sb2 = (Vh - Vb * K / Q + K * K) / a0;
        kw.sa1 = 2.0 * (K * K - 1.0) / a0;
        kw.sa2 = (1.0 - K / Q + K * K) / a0;
    }
    {
        const double K = std::tan (pi * highPassCornerHz / fs);
        const double Q = highPassQ;
        const double a0 = 1.0 + K / Q + K * K;
        kw.ha1 = 2.0 * (K * K - 1.0) / a0;
        kw.ha2 = (1.0 - K / Q + K * K) / a0;
    }

    sub = (int) std::max (1L, std::lround (0.025 * fs));
    for (int b = 0; b < bins; ++b)
        binE[b] = std::pow (10.0, ((b + 0.5) / 10.0 - 70.0 + 0.691) / 10.0);

    for (int ch = 0; ch < 2; ++ch)
        kw.zs[ch][0] = kw.zs[ch][1] = kw.zh[ch][0] = kw.zh[ch][1] = 0.0;
    std::fill (E, E + pieces, 0.0);
    ep = cnt = eN = eFill = 0;
    ss = 0.0;
    std::fill (hE, hE + bins, 0.0);
    std::fill (hN, hN + bins, 0.0);
    mL.clear();
    mR.clear();
    lM = lS = lI = -200.0;
}

void Loudness::resetIntegrated()
{
    std::fill (hE, hE + bins, 0.0);
    std::fill (hN, hN + bins, 0.0);
    lI = -200.0;
    eFill = 0;
    eN = 0;
}

void Loudness::clearPeak()
{
    mL.clear();
    mR.clear();
}

double Loudness::process (const float* left, const float* right, int n, bool withPeak)
{
    double tp = 0.0;
    const Filters peaks = filters();

    // The K-weighting up to the end of each 25 ms piece, which is closed there.
    for (int from = 0; from < n;)
    {
        const int m = std::min (n - from, sub - cnt);
        peaks.k.weigh (kw, left + from, right + from, m, ss);
        from += m;
        cnt += m;
        if (cnt >= sub)
            closePiece();
    }

    // The true peaks after the K-weighting, a stretch at a time. A reading that is not a number
    // is kept, so that the check at the end sees it.
    for (int from = 0; withPeak && from < n; from += stretch)
    {
        const int m = std::min (stretch, n - from);
        std::copy (left + from, left + from + m, inL);
        std::copy (right + from, right + from + m, inR);
        const double r = peaks.highestOfPairs (mL, mR, inL, inR, m);
        if (r > tp || std::isnan (r))
            tp = r;
    }

    for (int ch = 0; ch < 2; ++ch)
    {
        tidy (kw.zs[ch][0]);
        tidy (kw.zs[ch][1]);
        tidy (kw.zh[ch][0]);
        tidy (kw.zh[ch][1]);
    }
    if (! (ss >= 0.0 && ss < 1e30))
    {
        for (int ch = 0; ch < 2; ++ch)
            kw.zs[ch][0] = kw.zs[ch][1] = kw.zh[ch][0] = kw.zh[ch][1] = 0.0;
        ss = 0.0;
    }
    if (! (tp >= 0.0 && tp < 1e9))
    {
        mL.clear();
        mR.clear();
        tp = 0.0;
    }
    return tp;
}

void Loudness::closePiece()
{
    E[ep] = ss / cnt;
    ep = (ep + 1) % pieces;

    // Sums made afresh once per piece; pieces not yet seen are zero, so count as silence.
    double sumM = 0.0;
    for (int k = 1; k <= 16; ++k)
        sumM += E[(ep - k + pieces) % pieces];
    double sumS = 0.0;
    for (int k = 0; k < pieces; ++k)
        sumS += E[k];
    lM = toLufs (sumM / 16.0);
    lS = toLufs (sumS / pieces);

    // A 400 ms block counts only when all of it lies after the start or the last reset.
    bool take;
    if (eFill < 16)
        take = ++eFill == 16;
    else
        take = ++eN >= 4;
    if (take)
        gatingBlock (sumM / 16.0);

    ss = 0.0;
    cnt = 0;
}

void Loudness::gatingBlock (double M)
{
    eN = 0;
    if (lM >= -70.0)
    {
        // Clamped before the conversion, so that a runaway power cannot index outside.
        const double pos = std::floor ((lM + 70.0) * 10.0);
        const int bin = pos < (double) (bins - 1) ? (int) pos : bins - 1;
        hE[bin] += M;
        hN[bin] += 1.0;
    }

    double sumE = 0.0, sumN = 0.0;
    for (int b = 0; b < bins; ++b)
    {
        sumE += hE[b];
        sumN += hN[b];
    }
    if (sumN <= 0.0)
    {
        lI = -200.0;
        return;
    }

    // Relative gate 10 LU under the mean of the counted blocks, judged by bin centres.
    const double gate = sumE / sumN * 0.1;
    double keptE = 0.0, keptN = 0.0;
    for (int b = 0; b < bins; ++b)
        if (hN[b] > 0.0 && binE[b] >= gate)
        {
            keptE += hE[b];
            keptN += hN[b];
        }
    lI = keptN > 0.0 && keptE > 1e-20 ? -0.691 + 10.0 * std::log10 (keptE / keptN) : -200.0;
}

} // namespace crestel
