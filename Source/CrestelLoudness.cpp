#include "CrestelLoudness.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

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
        sb0 = (Vh + Vb * K / Q + K * K) / a0;
        sb1 = 2.0 * (K * K - Vh) / a0;
        sb2 = (Vh - Vb * K / Q + K * K) / a0;
        sa1 = 2.0 * (K * K - 1.0) / a0;
        sa2 = (1.0 - K / Q + K * K) / a0;
    }
    {
        const double K = std::tan (pi * highPassCornerHz / fs);
        const double Q = highPassQ;
        const double a0 = 1.0 + K / Q + K * K;
        ha1 = 2.0 * (K * K - 1.0) / a0;
        ha2 = (1.0 - K / Q + K * K) / a0;
    }

    sub = (int) std::max (1L, std::lround (0.025 * fs));
    for (int b = 0; b < bins; ++b)
        binE[b] = std::pow (10.0, ((b + 0.5) / 10.0 - 70.0 + 0.691) / 10.0);

    for (int ch = 0; ch < 2; ++ch)
        zs[ch][0] = zs[ch][1] = zh[ch][0] = zh[ch][1] = 0.0;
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

double Loudness::process (const float* left, const float* right, int n)
{
    double tp = 0.0;
    const Filters peaks = filters();

#if defined(__SSE2__)
    // Both channels side by side, left in the low half: the same operations, two at a time.
    const __m128d b0 = _mm_set1_pd (sb0), b1 = _mm_set1_pd (sb1), b2 = _mm_set1_pd (sb2);
    const __m128d a1 = _mm_set1_pd (sa1), a2 = _mm_set1_pd (sa2);
    const __m128d c1 = _mm_set1_pd (ha1), c2 = _mm_set1_pd (ha2), minusTwo = _mm_set1_pd (-2.0);
    __m128d s0 = _mm_set_pd (zs[1][0], zs[0][0]), s1 = _mm_set_pd (zs[1][1], zs[0][1]);
    __m128d h0 = _mm_set_pd (zh[1][0], zh[0][0]), h1 = _mm_set_pd (zh[1][1], zh[0][1]);
#else
    const double b0 = sb0, b1 = sb1, b2 = sb2, a1 = sa1, a2 = sa2;
    const double c1 = ha1, c2 = ha2;
#endif

    for (int i = 0; i < n; ++i)
    {
#if defined(__SSE2__)
        // Transposed direct form II: shelf, then high pass with feed-forward 1, -2, 1.
        const __m128d x = _mm_set_pd (right[i], left[i]);
        const __m128d u = _mm_add_pd (_mm_mul_pd (b0, x), s0);
        s0 = _mm_add_pd (_mm_sub_pd (_mm_mul_pd (b1, x), _mm_mul_pd (a1, u)), s1);
        s1 = _mm_sub_pd (_mm_mul_pd (b2, x), _mm_mul_pd (a2, u));

        const __m128d y = _mm_add_pd (u, h0);
        h0 = _mm_add_pd (_mm_sub_pd (_mm_mul_pd (minusTwo, u), _mm_mul_pd (c1, y)), h1);
        h1 = _mm_sub_pd (u, _mm_mul_pd (c2, y));

        const __m128d yy = _mm_mul_pd (y, y);
        ss += _mm_cvtsd_f64 (_mm_add_sd (yy, _mm_unpackhi_pd (yy, yy)));
#else
        double y[2];
        const double x[2] = { left[i], right[i] };
        for (int ch = 0; ch < 2; ++ch)
        {
            // Transposed direct form II: shelf, then high pass with feed-forward 1, -2, 1.
            double* s = zs[ch];
            const double u = b0 * x[ch] + s[0];
            s[0] = b1 * x[ch] - a1 * u + s[1];
            s[1] = b2 * x[ch] - a2 * u;

            double* h = zh[ch];
            y[ch] = u + h[0];
            h[0] = -2.0 * u - c1 * y[ch] + h[1];
            h[1] = u - c2 * y[ch];
        }
        ss += y[0] * y[0] + y[1] * y[1];
#endif

        if (++cnt >= sub)
            closePiece();
    }

    // The true peaks after the K-weighting, a stretch at a time. A reading that is not a number
    // is kept, so that the check at the end sees it.
    for (int from = 0; from < n; from += stretch)
    {
        const int m = std::min (stretch, n - from);
        std::copy (left + from, left + from + m, inL);
        std::copy (right + from, right + from + m, inR);
        const double r = peaks.highestOfPairs (mL, mR, inL, inR, m);
        if (r > tp || std::isnan (r))
            tp = r;
    }

#if defined(__SSE2__)
    _mm_storel_pd (&zs[0][0], s0);
    _mm_storeh_pd (&zs[1][0], s0);
    _mm_storel_pd (&zs[0][1], s1);
    _mm_storeh_pd (&zs[1][1], s1);
    _mm_storel_pd (&zh[0][0], h0);
    _mm_storeh_pd (&zh[1][0], h0);
    _mm_storel_pd (&zh[0][1], h1);
    _mm_storeh_pd (&zh[1][1], h1);
#endif

    for (int ch = 0; ch < 2; ++ch)
    {
        tidy (zs[ch][0]);
        tidy (zs[ch][1]);
        tidy (zh[ch][0]);
        tidy (zh[ch][1]);
    }
    if (! (ss >= 0.0 && ss < 1e30))
    {
        for (int ch = 0; ch < 2; ++ch)
            zs[ch][0] = zs[ch][1] = zh[ch][0] = zh[ch][1] = 0.0;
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
