/*
 * Limits stereo audio by finding a gain for each sample that falls before a peak arrives, and
 * applying it to a delayed copy of the signal. start() sizes the buffers and must come before
 * run(), which turns the settings into coefficients once a block. Within the block, the driven
 * signal passes the optional clip stage into the delay line; its measured peak becomes a wanted
 * gain in request(), which gainFor() holds, releases and smooths for each channel. after()
 * measures loudness and peak, and extra() hands over readings gathered in atomics since the last
 * report.
 */
#include "PlainEngine.h"
#include "BwExact.h"

#include <algorithm>
#include <cmath>

namespace crestel::plain
{
namespace
{
    // Keeps the lowest value since extra() put the atomic back to 1, so a brief dip between two
    // reports still shows.
    inline void lowerTo (std::atomic<float>& a, float v)
    {
        if (v < a.load (std::memory_order_relaxed))
            a.store (v, std::memory_order_relaxed);
    }

    inline void raiseTo (std::atomic<float>& a, float v)
    {
        if (v > a.load (std::memory_order_relaxed))
            a.store (v, std::memory_order_relaxed);
    }

    // One step of a moving average kept as a running sum, summed afresh once per turn of its
    // ring so that rounding cannot build up. Returns the new sum.
    inline double stepAverage (std::vector<double>& ring, double& sum, int& pos, int length, double v)
    {
        const double old = ring[(size_t) pos];
        ring[(size_t) pos] = v;
        // The last slot of a turn takes the full sum instead of the update. With length 1 that
        // happens on each call, so the sum is simply v.
        if (++pos < length)
            sum = sum + v - old;
        else
        {
            pos = 0;
            sum = 0.0;
            for (int k = 0; k < length; ++k)
                sum += ring[(size_t) k];
        }
        return sum;
    }

    int ringSizeFor (double fs)
    {
        // The size must be a power of two because positions wrap with a mask of size - 1. At 48
        // kHz 714 samples are needed, giving 1024; at 96 kHz 1314 give 2048.
        const double needed = 0.0125 * fs + 98.0 + 16.0;
        int size = 256;
        while (size < needed)
            size *= 2;
        return size;
    }
}

void Engine::Tallest::resize (int size)
{
    v.assign ((size_t) size, 0.0);
    tm.assign ((size_t) size, 0);
    clear();
}

// Sliding maximum over the last `hold` values. Entries no taller than the new one can never be the
// maximum again and are dropped, so the queue falls from head to tail and the head is the answer.
// With hold 3, pushing 5, 2, 4, 1 returns 5, 5, 5, 4.
double Engine::Tallest::push (double value, int64_t now, int hold, int mask)
{
    while (tail > head && v[(size_t) ((tail - 1) & mask)] <= value)
        --tail;
    v[(size_t) (tail & mask)] = value;
    tm[(size_t) (tail & mask)] = now;
    ++tail;
    // No check for an empty queue is needed while hold is at least 1: the entry just added carries
    // the time `now` and stops the loop.
    while (tm[(size_t) (head & mask)] <= now - hold)
        ++head;
    return v[(size_t) (head & mask)];
}

Engine::Engine()
{
    paramCount = kSettingCount;
    mixIndex = -1;
    outIndex = kOut;
    bypassIndex = kBypass;
    fixedMix = -1.0;
    tpL.clear();
    tpR.clear();
}

void Engine::sizeChain (Chain& c)
{
    c.rq.assign ((size_t) RB, 1.0);
    c.qv.assign ((size_t) RB, 0.0);
    c.qi.assign ((size_t) RB, 0);
    c.b1.assign ((size_t) RB, 1.0);
    c.b2.assign ((size_t) RB, 1.0);
}

void Engine::clearChain (Chain& c)
{
    std::fill (c.rq.begin(), c.rq.end(), 1.0);
    std::fill (c.b1.begin(), c.b1.end(), 1.0);
    std::fill (c.b2.begin(), c.b2.end(), 1.0);
    c.qh = c.qt = 0;
    c.e = c.slow = c.g = 1.0;
    // The running sums must agree with rings full of ones, so S1 and S2 have to be set before this
    // is called.
    c.s1 = S1;
    c.s2 = S2;
    c.p1 = c.p2 = 0;
}

void Engine::clearControl()
{
    clearChain (c0);
    clearChain (c1);
    // The queues store values of t, so the clock may go back to zero only together with them.
    t = 0;
}

void Engine::start()
{
    const double fs = sampleRate;
    RB = ringSizeFor (fs);
    RM = RB - 1;
    // Twice the ring size: each sample is stored at w and w + RB, so code can read back from w +
    // RB in a straight line without wrapping.
    bL.assign ((size_t) (2 * RB), 0.0);
    bR.assign ((size_t) (2 * RB), 0.0);
    w = 0;
    sizeChain (c0);
    sizeChain (c1);

    t = 0;
    la = 0;
    q = 0;
    Wm = 3;
    S1 = S2 = 1;
    i1 = i2 = 1.0;
    aF = kF = 1.0;
    aX = aSA = aSR = 0.0;
    // A negative gain means "not set yet": run() then jumps to its targets instead of gliding to
    // them.
    dn = post = -1.0;
    tpOn = preOn = autoOn = linear = false;

    tables();
    tpL.clear();
    tpR.clear();
    AH = (int) std::lround (0.0025 * fs) + 65;
    talL.resize (RB);
    talR.resize (RB);
    ht = 0;

    loud.start (fs);
    clearControl();

    clip.setRate (fs);
    clip.clearFollower();
    clip.clearClip();
}

void Engine::reset()
{
    std::fill (bL.begin(), bL.end(), 0.0);
    std::fill (bR.begin(), bR.end(), 0.0);
    w = 0;
    tpL.clear();
    tpR.clear();
    ht = 0;
    talL.clear();
    talR.clear();
    clip.clearFollower();
    clip.clearClip();

    const int L = lookSamples (params[kLook], sampleRate);
    const bool tp = params[kTruePeak] > 0.5f;
    const bool pre = styleHasClipper (params[kStyle]);
    const int want = L + (tp ? TPK : 0) + (pre ? clipDelay : 0);

    // The delay lat is fixed here, so the stages must fit it. If the settings ask for another
    // total, the current stages stay where there is room and the look-ahead takes what remains.
    if (want == lat)
    {
        la = L;
        tpOn = tp;
        preOn = pre;
    }
    else
    {
        if (preOn && lat < 85)
            preOn = false;
        // True-peak mode is given up when it would leave fewer than 4 samples of look-ahead.
        if (tpOn && lat - (preOn ? clipDelay : 0) - TPK < 4)
            tpOn = false;
        la = lat - (tpOn ? TPK : 0) - (preOn ? clipDelay : 0);
    }
    // The read position must stay inside the delay line whatever the frame asks for.
    la = std::clamp (la, 0, RB - TPK - 16);

    clearControl();
}

// Must add up the same parts that run() and reset() compare with lat, or changed settings would
// never be taken up.
int Engine::latencyFor()
{
    return lookSamples (params[kLook], sampleRate)
         + (params[kTruePeak] > 0.5f ? TPK : 0)
         + (styleHasClipper (params[kStyle]) ? clipDelay : 0);
}

double Engine::request (double p) const
{
    if (p <= kLo)
        return 1.0;
    if (p >= kHi)
        return 1.0 / p;
    // x runs from 0 at the lower knee end to twice the knee at the upper, and the reduction is x *
    // x / (4 * knee) dB. With a 3 dB knee, a peak at 0 dB gives 9 / 12 = 0.75 dB, and one at +3 dB
    // gives 3 dB, meeting 1 / p. With no knee both ends are 1, so the tests above catch p before
    // the division by zero.
    const double x = 20.0 * std::log10 (p) + kneeDb;
    return std::pow (10.0, -x * x / (4.0 * kneeDb) / 20.0);
}

double Engine::gainFor (Chain& c, double r)
{
    c.rq[(size_t) (t & RM)] = r;
    // Delays the request by q samples, so that a ramp shorter than the look-ahead still ends as
    // the peak comes out: look-ahead 66 with ramp 34 waits 32.
    const double rd = c.rq[(size_t) ((t - q) & RM)];

    // Sliding minimum over Wm samples, built like Tallest::push with the comparison turned round.
    while (c.qt > c.qh && c.qv[(size_t) ((c.qt - 1) & RM)] >= rd)
        --c.qt;
    c.qv[(size_t) (c.qt & RM)] = rd;
    c.qi[(size_t) (c.qt & RM)] = t;
    ++c.qt;

    while (c.qi[(size_t) (c.qh & RM)] <= t - Wm)
        ++c.qh;
    const double m = c.qv[(size_t) (c.qh & RM)];

    // With auto release, slow is a lagging level that e may recover to quickly; the rest of the
    // way back follows slow's own long rise. Without it the target is unity.
    double slow = c.slow;
    if (autoOn)
    {
        if (m < slow)
            slow += (m - slow) * aSA;
        else
        {
            slow += (1.0 - slow) * aSR;
            if (slow > 0.999999999)
                slow = 1.0;
        }
    }
    else
        slow = 1.0;

    double e = c.e;
    // The drop is immediate here; the averages below turn it into a ramp.
    if (e >= m)
        e = m;
    else
    {
        if (e < slow)
        {
            if (linear)
            {
                // Climbs at a steady rate in dB, or exponentially where that is faster, but not
                // past slow.
                const double up = e + (slow - e) * aX;
                e = std::min (slow, std::max (up, e * kF));
            }
            else
            {
                e += (slow - e) * aF;
                if (slow - e < 1e-9)
                    e = slow;
            }
        }
        if (e > m)
            e = m;
    }
    c.e = e;
    c.slow = slow;

    // The minimum is held longer than the S samples the averages span, so the smoothed gain gets
    // all the way down before it may rise.
    double u = stepAverage (c.b1, c.s1, c.p1, S1, e) * i1;
    if (S2 > 1)
        u = stepAverage (c.b2, c.s2, c.p2, S2, u) * i2;

    c.g = std::min (1.0, u);
    return c.g;
}

void Engine::run (double* left, double* right, int n)
{
    if (n < 1)
        return;

    const double fs = sampleRate;
    const Style& row = STYLES[styleIndex (params[kStyle])];

    // Look-ahead, true-peak mode and clipper stage change only once the frame's delay matches.
    const int wantL = lookSamples (params[kLook], fs);
    const bool wantTp = params[kTruePeak] > 0.5f;
    const bool wantPre = row.pre != 0;
    if ((wantL != la || wantTp != tpOn || wantPre != preOn)
        && wantL + (wantTp ? TPK : 0) + (wantPre ? clipDelay : 0) == lat)
    {
        la = wantL;
        tpOn = wantTp;
        preOn = wantPre;
        // The gain history was timed for the old look-ahead and no longer lines up with the audio.
        clearControl();
        clip.clearClip();
    }

    const int S = rampLength (la, params[kAttack]);
    int n1 = S, n2 = 1;
    if (row.smooth == 2 && S >= 4)
        splitRamp (S, n1, n2);
    if (n1 != S1 || n2 != S2)
    {
        // Refills both averages with the gain last used, so a new ramp length starts without a
        // jump.
        for (auto* c : { &c0, &c1 })
        {
            std::fill (c->b1.begin(), c->b1.begin() + n1, c->g);
            c->s1 = c->g * n1;
            c->p1 = 0;
            std::fill (c->b2.begin(), c->b2.begin() + n2, c->g);
            c->s2 = c->g * n2;
            c->p2 = 0;
        }
        S1 = n1;
        S2 = n2;
        i1 = 1.0 / S1;
        i2 = 1.0 / S2;
    }

    q = la > S ? la - S : 0;
    // S + 2 samples, plus 1.5 ms in true-peak mode: 36 + 72 = 108 for S = 34 at 48 kHz.
    Wm = S + 2 + (tpOn ? (int) std::lround (0.0015 * fs) : 0);
    // Overstates the measured peak slightly, more for short ramps: 0.225 dB at S = 2, about 0.06
    // dB at S = 34.
    const double room = tpOn ? std::pow (10.0, (0.05 + 0.35 / S) / 20.0) : 1.0;

    const double tau = releaseSeconds (params[kRelease], row);
    autoOn = params[kAuto] > 0.5f;
    const double tauF = autoOn ? fastReleaseSeconds (tau) : tau;
    linear = row.linear;
    aF = 1.0 - std::exp (-1.0 / (tauF * fs));
    kF = std::pow (10.0, 6.0 / (tauF * fs) / 20.0);
    aX = 1.0 - std::exp (-1.0 / (4.0 * tauF * fs));
    // The slow level's times follow the release within limits: 0.15 s gives 0.06 s falling and, on
    // the next line, 1.2 s rising.
    aSA = 1.0 - std::exp (-1.0 / (fs * std::min (0.1, std::max (0.01, 0.4 * tau))));
    aSR = 1.0 - std::exp (-1.0 / (fs * std::min (8.0, std::max (0.4, 8.0 * tau))));

    // GAIN and CEILING glide with a 20 ms time constant, in n equal steps across the block.
    const double kg = 1.0 - std::exp (-n / (0.02 * fs));
    const double drive = std::pow (10.0, params[kGain] / 20.0);
    const double ceil = std::pow (10.0, params[kCeiling] / 20.0);
    // Dividing by the ceiling puts it at 1.0 inside the limiter; post scales it back. GAIN 6 and
    // CEILING -1 mean +7 dB in and -1 dB out, or -7 dB out with match on.
    const double dnT = drive / ceil;
    const double postT = match.load (std::memory_order_relaxed) ? ceil / drive : ceil;
    if (dn < 0.0)
    {
        dn = dnT;
        post = postT;
    }
    const double dn0 = dn, post0 = post;
    double dn1 = dn0 + (dnT - dn0) * kg;
    double post1 = post0 + (postT - post0) * kg;
    // A glide never quite arrives by itself, so it snaps to the target once within 1e-7 of it.
    if (std::abs (dnT - dn1) <= 1e-7 * dnT)
        dn1 = dnT;
    if (std::abs (postT - post1) <= 1e-7 * postT)
        post1 = postT;
    dn = dn1;
    post = post1;

    kneeDb = row.knee;
    kneeEnds (kneeDb, kLo, kHi);
    const double k = params[kLink] / 100.0;

    ClipStage::Mode mode = ClipStage::Mode::none;
    // preOn can outlast a change to a style without a clipper while the delay does not match;
    // delayOnly then keeps the timing unchanged.
    if (preOn)
        mode = row.pre == 1 ? ClipStage::Mode::soft
             : row.pre == 2 ? ClipStage::Mode::transient
                            : ClipStage::Mode::delayOnly;

    double lowest = 1.0, lowestClip = 1.0, highest = 0.0;
    int caught = 0;
    // The clip stage's delay is not counted, as it is spent before the samples enter bL and bR.
    const int readBack = la + (tpOn ? TPK : 0);

    for (int i = 0; i < n; ++i)
    {
        const double f = (double) (i + 1) / n;
        const double dni = dn0 + (dn1 - dn0) * f;
        const double posti = post0 + (post1 - post0) * f;

        double a = left[i] * dni;
        double b = right[i] * dni;
        highest = std::max (highest, std::max (std::abs (a), std::abs (b)));

        if (mode != ClipStage::Mode::none)
            clip.process (a, b, mode, lowestClip);

        bL[(size_t) w] = bL[(size_t) (w + RB)] = a;
        bR[(size_t) w] = bR[(size_t) (w + RB)] = b;
        const int top = w + RB;

        double pa, pb;
        if (tpOn)
        {
            // Splits off the top band and measures the rest separately. The sample is taken TOPD
            // back to line up with the band, whose tallest recent magnitude is then added at 1.5
            // times.
            const double hL = topBand (bL.data(), top);
            const double hR = topBand (bR.data(), top);
            const double readL = tpL.run (bL[(size_t) (top - TOPD)] - hL);
            const double readR = tpR.run (bR[(size_t) (top - TOPD)] - hR);
            const double tallL = talL.push (std::abs (hL), ht, AH, RM);
            const double tallR = talR.push (std::abs (hR), ht, AH, RM);
            ++ht;
            pa = (readL + 1.5 * tallL) * room;
            pb = (readR + 1.5 * tallR) * room;
        }
        else
        {
            pa = std::abs (a);
            pb = std::abs (b);
        }

        double ra = request (pa);
        double rb = request (pb);
        if (! bw::exactlyEqual (ra, rb))
        {
            const double mn = std::min (ra, rb);
            // LINK pulls the higher gain towards the lower: requests of 0.5 and 1 at 50 % become
            // 0.5 and 0.75.
            ra += k * (mn - ra);
            rb += k * (mn - rb);
        }

        const double gL = gainFor (c0, ra);
        const double gR = gainFor (c1, rb);
        // Advances after both chains, which must see the same time.
        ++t;

        const int d = top - readBack;
        double yL = bL[(size_t) d] * gL;
        double yR = bR[(size_t) d] * gR;
        // Last stop before the ceiling is applied. Overshoots within 1e-6 are clamped but not
        // counted, so rounding does not show as a safety event.
        for (double* y : { &yL, &yR })
        {
            if (*y > 1.0)
            {
                caught += *y > 1.000001 ? 1 : 0;
                *y = 1.0;
            }
            else if (*y < -1.0)
            {
                caught += *y < -1.000001 ? 1 : 0;
                *y = -1.0;
            }
        }
        left[i] = yL * posti;
        right[i] = yR * posti;

        lowest = std::min (lowest, std::min (gL, gR));
        w = (w + 1) & RM;
    }

    clip.endBlock();

    const double check = c0.e + c0.slow + c0.s1 + c0.s2 + c1.e + c1.slow + c1.s1 + c1.s2
                       + clip.getPk() + clip.getEnv() + tpL.pa + tpL.pb + tpR.pa + tpR.pb + clip.getTPrev();
    // Written as a negation because comparisons with not-a-number are false: a NaN or infinity in
    // the summed state lands here too. Clearing the state keeps it from spoiling later blocks.
    if (! (std::abs (check) < 1e12))
    {
        reset();
        dn = -1.0;
    }

    lowerTo (grMin, (float) lowest);
    lowerTo (clipMin, (float) lowestClip);
    // Multiplying by the ceiling undoes the division in the drive, leaving the input level after
    // GAIN.
    raiseTo (inLvl, (float) (std::pow (10.0, params[kCeiling] / 20.0) * highest));
    if (caught > 0)
        safety.fetch_add (caught);
}

void Engine::after (const float* left, const float* right, int n)
{
    // Taking the flag clears it, so one request resets the integrated loudness once.
    if (resetRequest.exchange (false))
        loud.resetIntegrated();

    const double peak = loud.process (left, right, n);
    raiseTo (tpk, (float) peak);
    lufsM.store ((float) loud.momentary(), std::memory_order_relaxed);
    lufsS.store ((float) loud.shortTerm(), std::memory_order_relaxed);
    lufsI.store ((float) loud.integrated(), std::memory_order_relaxed);
}

void Engine::extra (juce::DynamicObject& out)
{
    // The floor of 1e-6 keeps the logarithm finite and caps the reading at 120 dB.
    const auto reduction = [] (float g) { return -20.0 * std::log10 (std::max ((double) g, 1e-6)); };
    // Reading an extreme also restarts it, so two callers would each see part of the peaks.
    // Loudness and the safety count are left standing.
    out.setProperty ("gr", reduction (grMin.exchange (1.0f)));
    out.setProperty ("clip", reduction (clipMin.exchange (1.0f)));
    out.setProperty ("inLvl", (double) inLvl.exchange (0.0f));
    out.setProperty ("tpk", (double) tpk.exchange (0.0f));
    out.setProperty ("lufsM", (double) lufsM.load());
    out.setProperty ("lufsS", (double) lufsS.load());
    out.setProperty ("lufsI", (double) lufsI.load());
    out.setProperty ("safety", safety.load());
}

void Engine::faceSetting (const juce::String& k, const juce::var& v)
{
    if (k == "match")
        match.store ((bool) v);
}

void Engine::other (const juce::var& m)
{
    if (m.isObject() && m.getProperty ("type", {}).toString() == "resetMeter")
        resetRequest.store (true);
}

} // namespace crestel::plain
