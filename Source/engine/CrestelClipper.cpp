/*
 * Works out how much to take off peaks and adds that cut to the delayed input, so levels under the
 * knee get no cut. Each curve comes as a cut and its antiderivative, which Adaa::flat needs to
 * match. In transient mode a peak follower sets the clip level, and hard() shapes both channels
 * during the left one's oversampling pass. setRate() sets the follower's timing, process() takes
 * one sample and endBlock() tidies the follower.
 */
#include "CrestelClipper.h"

#include <algorithm>
#include <iterator>
#include <initializer_list>

namespace crestel
{

namespace
{
    constexpr double softKnee = 0.5;
    constexpr double softSpan = 0.9;
    constexpr double ln2 = 0.69314718055994530942;

    constexpr double floorGain = 0.631;                  // the transient curve's floor, about -4 dB
    constexpr double floorCut = 1.0 - floorGain;         // most the curve takes off, as a share of v
    constexpr double flatEnd = 1.0 / floorGain;          // where the flat part meets the floor
    constexpr double flatEnd2 = flatEnd * flatEnd;
    constexpr double flatEndF = -(flatEnd - 1.0) * (flatEnd - 1.0) / 2.0;   // transientF at flatEnd
}

double softCut (double v)
{
    const double a = std::abs (v);
    if (a <= softKnee)
        return 0.0;

    const double u = a - softKnee;
    // tanh starts with slope 1, so the cut grows smoothly from 0 at the knee. For v = 1.4, u is
    // 0.9 and the cut about -0.215, leaving 1.185.
    const double cut = softSpan * std::tanh (u / softSpan) - u;
    return v < 0.0 ? -cut : cut;
}

double softF (double v)
{
    const double a = std::abs (v);
    if (a <= softKnee)
        return 0.0;

    const double u = a - softKnee;
    const double t = u / softSpan;
    // The bracket is ln cosh t, written so that a large t cannot overflow as cosh itself would.
    return softSpan * softSpan * (t + std::log (1.0 + std::exp (-2.0 * t)) - ln2) - u * u / 2.0;
}

double transientCut (double v)
{
    const double a = std::abs (v);
    if (a <= 1.0)
        return 0.0;

    // v = 1.2 gets -0.2 and lands on 1; v = 2 gets -0.738 and lands on 1.262. The two branches
    // agree at flatEnd.
    const double cut = floorGain * a <= 1.0 ? 1.0 - a : -floorCut * a;
    return v < 0.0 ? -cut : cut;
}

double transientF (double v)
{
    const double a = std::abs (v);
    if (a <= 1.0)
        return 0.0;
    if (a <= flatEnd)
        return -(a - 1.0) * (a - 1.0) / 2.0;
    // flatEndF joins the two pieces; a step here would become a spike when flat() divides
    // differences of F.
    return -floorCut * (a * a - flatEnd2) / 2.0 + flatEndF;
}

void linkCuts (double l4, double r4, double ol, double orr, double& dl, double& dr)
{
    dl = ol;
    dr = orr;

    const double al = std::abs (l4), ar = std::abs (r4);
    if (al > ar)
    {
        // ol is an averaged value, so near a zero crossing of l4 the ratio can come out positive
        // or huge; the clamp prevents both. With l4 = 1.25 and ol = -0.25 the ratio is -0.2, and
        // r4 = 0.5 gets -0.1.
        const double qf = std::clamp (al > 1e-12 ? ol / l4 : 0.0, -floorCut, 0.0);
        dr = r4 * qf;
    }
    else if (ar > al)
    {
        const double qf = std::clamp (ar > 1e-12 ? orr / r4 : 0.0, -floorCut, 0.0);
        dl = l4 * qf;
    }
}

void Adaa::clear()
{
    x1 = 0.0;
    F1 = 0.0;
    std::fill (std::begin (z), std::end (z), 0.0);
    zi = 0;
    valid = false;
}

ClipStage::ClipStage()
{
    clearClip();
    clearFollower();
    setRate (48000.0);
}

void ClipStage::clearClip()
{
    osL.reset();
    osR.reset();
    osP.reset();
    adL.clear();
    adR.clear();
    hdL.clear();
    hdR.clear();
    std::fill (std::begin (pL), std::end (pL), 0.0);
    std::fill (std::begin (pR), std::end (pR), 0.0);
    std::fill (std::begin (vR), std::end (vR), 0.0);
    std::fill (std::begin (dR), std::end (dR), 0.0);
    std::fill (std::begin (xl), std::end (xl), 0.0);
    std::fill (std::begin (xr), std::end (xr), 0.0);
    // hard() divides by levels read from this ring, so they must not start at 0.
    std::fill (std::begin (pT), std::end (pT), 1.0);
    std::fill (std::begin (xt), std::end (xt), 1.0);
    pw = 0;
    xi = 0;
    tPrev = 1.0;
}

void ClipStage::clearFollower()
{
    pk = 0.0;
    env = 0.0;
    hc = 0;
}

void ClipStage::setRate (double fs)
{
    // Written as a negation so that NaN is turned away too, keeping the constants already set.
    if (! (fs > 0.0))
        return;

    holdN = (int) std::lround (0.01 * fs);
    dec = 1.0 - std::exp (-1.0 / (0.03 * fs));
    rise = 1.0 - std::exp (-1.0 / (0.002 * fs));
    fall = 1.0 - std::exp (-1.0 / (0.06 * fs));
}

// Must run once per phase in order, after the probe has filled vR: each call moves both curves and
// the ring on by one. Going from level 1 to 1.4, the phases use 1.1, 1.2, 1.3 and 1.4.
double ClipStage::hard (double v, int ph, double tA, double tB)
{
    // The clip level glides from the last sample's to this one's over the four phases.
    const double T = tA + (tB - tA) * (ph + 1) / 4.0;
    const double nl = v / T;
    const double nr = vR[ph] / T;

    // Both curves always advance, so either can take the lead at the next phase.
    const double ol = hdL.flat (nl, transientCut, transientF);
    const double orr = hdR.flat (nr, transientCut, transientF);

    // The corrected values belong to the inputs of four phases ago.
    const double l4 = xl[xi], r4 = xr[xi], T4 = xt[xi];
    xl[xi] = nl;
    xr[xi] = nr;
    xt[xi] = T;
    xi = (xi + 1) & 3;

    double dl, dr;
    linkCuts (l4, r4, ol, orr, dl, dr);
    dR[ph] = dr * T4;
    return dl * T4;
}

void ClipStage::process (double& a, double& b, Mode mode, double& lowestGain)
{
    if (mode == Mode::none)
        return;

    const double am = std::max (std::abs (a), std::abs (b));
    // The mask wraps a negative position: pw = 10 gives -71, which reads slot 185.
    const int r = (pw - delay) & 255;
    pL[pw] = a;
    pR[pw] = b;

    if (mode == Mode::soft)
    {
        for (const double v : { a, b })
        {
            const double av = std::abs (v);
            if (av > softKnee)
            {
                const double y = softKnee + softSpan * std::tanh ((av - softKnee) / softSpan);
                if (y < av * lowestGain)
                    lowestGain = y / av;
            }
        }

        a = pL[r] + osL.step (a, [this] (double v, int) { return adL.flat (v, softCut, softF); });
        b = pR[r] + osR.step (b, [this] (double v, int) { return adR.flat (v, softCut, softF); });
    }
    else if (mode == Mode::delayOnly)
    {
        a = pL[r];
        b = pR[r];
    }
    else
    {
        if (am >= pk)
        {
            pk = am;
            hc = holdN;
        }
        else if (hc > 0)
        {
            hc -= 1;
        }
        else
        {
            pk -= pk * dec;
        }

        env += (pk - env) * (pk > env ? rise : fall);

        // Lasting level is left to the limiter; only sudden level is shaved.
        const double th = std::max (env, 1.0);
        // With th = 1, a peak of 1.25 asks for 0.8, and one of 2 for the floor, 0.631.
        if (am > th)
            lowestGain = std::min (lowestGain, std::max (am * floorGain, th) / am);

        // The curve sees the input 40 samples late, so its clip level is taken as late.
        pT[pw] = th;
        const double tA = tPrev;
        const double tB = pT[(pw - 40) & 255];
        tPrev = tB;

        // The order matters: the probe fills vR and its output is dropped, the left pass shapes
        // both channels, and the right pass hands out dR.
        osP.step (b, [this] (double v, int ph) { vR[ph] = v; return 0.0; });
        a = pL[r] + osL.step (a, [this, tA, tB] (double v, int ph) { return hard (v, ph, tA, tB); });
        b = pR[r] + osR.step (b, [this] (double, int ph) { return dR[ph]; });
    }

    pw = (pw + 1) & 255;
}

void ClipStage::endBlock()
{
    // An exponential fall would otherwise linger in denormal numbers, which are slow on many
    // processors.
    if (std::abs (pk) < 1e-20)
        pk = 0.0;
    if (std::abs (env) < 1e-20)
        env = 0.0;
}

} // namespace crestel
