#include "CrestelEngine.h"

#include "BwAccumulate.h"

#include <algorithm>
#include <cmath>

namespace crestel
{
namespace
{
    // One step of a moving average kept as a running sum, summed afresh once per turn of its
    // ring so that rounding cannot build up. Returns the new sum.
    inline double stepAverage (double* ring, double& sum, int& pos, int length, double v)
    {
        const double old = ring[pos];
        ring[pos] = v;
        if (++pos < length)
            sum = sum + v - old;
        else
        {
            pos = 0;
            sum = 0.0;
            for (int k = 0; k < length; ++k)
                sum += ring[k];
        }
        return sum;
    }

    // The gain a sample asks for at peak p: 1 under the knee, 1 / p over it, a curve inside.
    inline double requestFor (double p, double lo, double hi, double kneeDb)
    {
        if (p <= lo)
            return 1.0;
        if (p >= hi)
            return 1.0 / p;
        const double x = 20.0 * std::log10 (p) + kneeDb;
        return std::pow (10.0, -x * x / (4.0 * kneeDb) / 20.0);
    }

    // Design figures of the gain computer.
    constexpr double longestLookMs = 10.0;     // the top of the look-ahead setting
    constexpr double ringSpareMs = 2.5;        // ring span beyond the longest look-ahead
    constexpr double ringSeconds = (longestLookMs + ringSpareMs) / 1000.0;
    constexpr int ringMargin = 16;             // samples between the read position and the writes
    constexpr double topBandHoldSeconds = 0.0025;   // the top band's hold beyond the measure's delay
    constexpr double windowHoldSeconds = 0.0015;    // the true-peak window's hold across beats
    constexpr double roomDb = 0.05;            // headroom on every true-peak reading
    constexpr double roomRampDb = 0.35;        // further headroom, divided by the ramp length

    // Room for the longest look-ahead and the true-peak delay, with a stretch written ahead.
    int ringSizeFor (double fs, int ahead)
    {
        const double needed = ringSeconds * fs + TPK + ringMargin + ahead;
        int size = 256;
        while (size < needed)
            size *= 2;
        return size;
    }
}

// The gain computer's constants for a block, copied out of the engine so that the stores
// into the rings cannot make the compiler read them again for every sample.
struct Engine::Law
{
    int RM, q, Wm, S1, S2;
    double i1, i2, aF, kF, aX, aSA, aSR;
    bool autoOn, linear;
};

// One chain's state held in locals for the length of a chunk.
struct Engine::Live
{
    double* rq;
    double* qv;
    double* b1;
    double* b2;
    int64_t* qi;
    int64_t qh, qt;
    double e, slow, g, s1, s2;
    int p1, p2;

    explicit Live (Chain& c)
        : rq (c.rq.data()), qv (c.qv.data()), b1 (c.b1.data()), b2 (c.b2.data()), qi (c.qi.data()),
          qh (c.qh), qt (c.qt), e (c.e), slow (c.slow), g (c.g), s1 (c.s1), s2 (c.s2), p1 (c.p1), p2 (c.p2)
    {
    }

    void keep (Chain& c) const
    {
        c.qh = qh;
        c.qt = qt;
        c.e = e;
        c.slow = slow;
        c.g = g;
        c.s1 = s1;
        c.s2 = s2;
        c.p1 = p1;
        c.p2 = p2;
    }

    // gainFor's steps at sample time n (the engine's t: a name of its own, not to hide it).
    double step (double r, int64_t n, const Law& k)
    {
        rq[n & k.RM] = r;
        const double rd = rq[(n - k.q) & k.RM];

        while (qt > qh && qv[(qt - 1) & k.RM] >= rd)
            --qt;
        qv[qt & k.RM] = rd;
        qi[qt & k.RM] = n;
        ++qt;

        while (qi[qh & k.RM] <= n - k.Wm)
            ++qh;
        const double m = qv[qh & k.RM];

        // The followers without branches on the values: both ways worked out, one kept.
        if (k.autoOn)
        {
            const double down = slow + (m - slow) * k.aSA;
            double up = slow + (1.0 - slow) * k.aSR;
            up = up > 0.999999999 ? 1.0 : up;
            slow = m < slow ? down : up;
        }
        else
            slow = 1.0;

        // Under m the held gain moves up towards the slow follower; each way up stays at or
        // above e, so one comparison with m at the end also takes the case e >= m.
        double held;
        if (k.linear)
        {
            const double up = e + (slow - e) * k.aX;
            const double lin = std::min (slow, std::max (up, e * k.kF));
            held = e < slow ? lin : e;
        }
        else
        {
            double up = e + (slow - e) * k.aF;
            up = slow - up < 1e-9 ? slow : up;
            held = e < slow ? up : e;
        }
        e = held > m ? m : held;

        double u = stepAverage (b1, s1, p1, k.S1, e) * k.i1;
        if (k.S2 > 1)
            u = stepAverage (b2, s2, p2, k.S2, u) * k.i2;

        g = std::min (1.0, u);
        return g;
    }
};

void Engine::Tallest::resize (int length)
{
    hold = std::max (1, length);
    cur.assign ((size_t) (2 * hold), 0.0);
    rest.assign ((size_t) (2 * hold + 2), 0.0);
    clear();
}

void Engine::Tallest::clear()
{
    std::fill (rest.begin(), rest.end(), 0.0);
    runL = runR = 0.0;
    pos = 0;
}

void Engine::Tallest::push (const double* inL, const double* inR, int n, double* outL, double* outR)
{
    double* const c = cur.data();
    double* const r = rest.data();
    for (int i = 0; i < n;)
    {
        const int k = std::min (n - i, hold - pos);
        double hl = runL, hr = runR;
        for (int j = 0; j < k; ++j)
        {
            const int at = 2 * (pos + j);
            const double vl = inL[i + j], vr = inR[i + j];
            c[at] = vl;
            c[at + 1] = vr;
            hl = std::max (hl, vl);
            hr = std::max (hr, vr);
            outL[i + j] = std::max (hl, r[at + 2]);
            outR[i + j] = std::max (hr, r[at + 3]);
        }
        runL = hl;
        runR = hr;
        pos += k;
        i += k;

        // A whole block: its maxima from each position to its end serve the windows of the next.
        if (pos == hold)
        {
            double tl = 0.0, tr = 0.0;
            for (int at = 2 * (hold - 1); at >= 0; at -= 2)
            {
                tl = std::max (tl, c[at]);
                tr = std::max (tr, c[at + 1]);
                r[at] = tl;
                r[at + 1] = tr;
            }
            runL = runR = 0.0;
            pos = 0;
        }
    }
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
    c.s1 = S1;
    c.s2 = S2;
    c.p1 = c.p2 = 0;
}

void Engine::clearControl()
{
    clearChain (c0);
    clearChain (c1);
    t = 0;
}

void Engine::start()
{
    const double fs = sampleRate;
    RB = ringSizeFor (fs, stretch);
    RM = RB - 1;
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
    dn = post = -1.0;
    tpOn = preOn = autoOn = linear = false;
    stale = true;
    latencyStale = true;

    tables();
    tpL.clear();
    tpR.clear();
    AH = (int) std::lround (topBandHoldSeconds * fs) + TPD;
    tall.resize (AH);

    loud.start (fs);
    unreadLimit = std::max (1, (int) std::lround (unreadSeconds * fs));
    unread = unreadLimit;
    peakOn = false;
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
    tall.clear();
    clip.clearFollower();
    clip.clearClip();

    const int L = lookSamples (params[kLook], sampleRate);
    const bool tp = params[kTruePeak] > 0.5f;
    const bool pre = styleHasClipper (params[kStyle]);
    const int want = L + (tp ? TPK : 0) + (pre ? clipDelay : 0);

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
        if (tpOn && lat - (preOn ? clipDelay : 0) - TPK < 4)
            tpOn = false;
        la = lat - (tpOn ? TPK : 0) - (preOn ? clipDelay : 0);
    }
    // The read position must stay inside the delay line whatever the frame asks for, clear of
    // the stretch written ahead of it.
    la = std::clamp (la, 0, RB - TPK - ringMargin - stretch);
    stale = true;

    clearControl();
}

int Engine::latencyFor()
{
    // Asked by the frame for every chunk; the settings behind it change only with changed().
    if (latencyStale)
    {
        latencyMade = lookSamples (params[kLook], sampleRate)
                    + (params[kTruePeak] > 0.5f ? TPK : 0)
                    + (styleHasClipper (params[kStyle]) ? clipDelay : 0);
        latencyStale = false;
    }
    return latencyMade;
}

double Engine::gainFor (Chain& c, double r)
{
    const Law k { RM, q, Wm, S1, S2, i1, i2, aF, kF, aX, aSA, aSR, autoOn, linear };
    Live live (c);
    const double g = live.step (r, t, k);
    live.keep (c);
    return g;
}

void Engine::settleDelay (const Style& row)
{
    // Look-ahead, true-peak mode and clipper stage change only once the frame's delay matches.
    const int wantL = lookSamples (params[kLook], sampleRate);
    const bool wantTp = params[kTruePeak] > 0.5f;
    const bool wantPre = row.pre != 0;
    if ((wantL != la || wantTp != tpOn || wantPre != preOn)
        && wantL + (wantTp ? TPK : 0) + (wantPre ? clipDelay : 0) == lat)
    {
        la = wantL;
        tpOn = wantTp;
        preOn = wantPre;
        clearControl();
        clip.clearClip();
    }
}

int Engine::shapeRamp (const Style& row)
{
    const int S = rampLength (la, params[kAttack]);
    int n1 = S, n2 = 1;
    if (row.smooth == 2 && S >= 4)
        splitRamp (S, n1, n2);
    if (n1 != S1 || n2 != S2)
    {
        // New averages start full of the gain handed out last, so the ramp carries on from it.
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
    Wm = S + 2 + (tpOn ? (int) std::lround (windowHoldSeconds * sampleRate) : 0);
    return S;
}

void Engine::setRelease (const Style& row)
{
    const double fs = sampleRate;
    const double tau = releaseSeconds (params[kRelease], row);
    autoOn = params[kAuto] > 0.5f;
    const double tauF = autoOn ? fastReleaseSeconds (tau) : tau;
    linear = row.linear;
    aF = 1.0 - std::exp (-1.0 / (tauF * fs));
    kF = std::pow (10.0, 6.0 / (tauF * fs) / 20.0);
    aX = 1.0 - std::exp (-1.0 / (4.0 * tauF * fs));
    aSA = 1.0 - std::exp (-1.0 / (fs * std::min (0.1, std::max (0.01, 0.4 * tau))));
    aSR = 1.0 - std::exp (-1.0 / (fs * std::min (8.0, std::max (0.4, 8.0 * tau))));
}

Engine::Glide Engine::glideLevels (int n)
{
    // GAIN and CEILING glide with a 20 ms time constant, in n equal steps across the block.
    const double kg = glideFactor (n);
    const double drive = driveMade;
    const double ceil = ceilMade;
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
    if (std::abs (dnT - dn1) <= 1e-7 * dnT)
        dn1 = dnT;
    if (std::abs (postT - post1) <= 1e-7 * postT)
        post1 = postT;
    dn = dn1;
    post = post1;
    return { dn0, dn1, post0, post1 };
}

void Engine::checkNumbers()
{
    const double check = c0.e + c0.slow + c0.s1 + c0.s2 + c1.e + c1.slow + c1.s1 + c1.s2
                       + clip.getPk() + clip.getEnv() + tpL.pa + tpL.pb + tpR.pa + tpR.pb + clip.getTPrev();
    if (! (std::abs (check) < 1e12))
    {
        reset();
        dn = -1.0;
    }
}

// A block's settings for its samples, worked out once before them and held in locals.
struct Engine::Block
{
    Law law;
    Filters tp;
    ClipStage::Mode mode;
    bool truePeak;
    int n, readBack;
    double room, link, lo, hi, knee;
    double dn0, dn1, post0, post1;
};

Engine::Block Engine::begin (int n)
{
    const Style& row = STYLES[styleIndex (params[kStyle])];
    settleDelay (row);
    if (stale || la != laMade || tpOn != tpMade)
    {
        rampMade = shapeRamp (row);
        roomMade = tpOn ? std::pow (10.0, (roomDb + roomRampDb / rampMade) / 20.0) : 1.0;
        setRelease (row);
        kneeDb = row.knee;
        kneeEnds (kneeDb, kLo, kHi);
        driveMade = std::pow (10.0, params[kGain] / 20.0);
        ceilMade = std::pow (10.0, params[kCeiling] / 20.0);
        stale = false;
        laMade = la;
        tpMade = tpOn;
    }
    const double room = roomMade;
    const Glide gl = glideLevels (n);

    ClipStage::Mode mode = ClipStage::Mode::none;
    if (preOn)
        mode = row.pre == 1 ? ClipStage::Mode::soft
             : row.pre == 2 ? ClipStage::Mode::transient
                            : ClipStage::Mode::delayOnly;

    return { { RM, q, Wm, S1, S2, i1, i2, aF, kF, aX, aSA, aSR, autoOn, linear },
             filters(),
             mode,
             tpOn,
             n,
             la + (tpOn ? TPK : 0),
             room,
             params[kLink] / 100.0,
             kLo,
             kHi,
             kneeDb,
             gl.dn0,
             gl.dn1,
             gl.post0,
             gl.post1 };
}

void Engine::drive (const Block& b, const double* left, const double* right, int from, int m, int wp, Tally& tally)
{
    // Locals, as the stores into the line could otherwise be taken to change the block's figures.
    double* const dL = bL.data();
    double* const dR = bR.data();
    const int ring = RB, n = b.n;
    const double dn0 = b.dn0, dn1 = b.dn1;
    const ClipStage::Mode mode = b.mode;
    double highest = tally.highest, lowestClip = tally.lowestClip;

    for (int i = 0; i < m; ++i)
    {
        const double f = (double) (from + i + 1) / n;
        const double dni = dn0 + (dn1 - dn0) * f;
        double x = left[from + i] * dni;
        double y = right[from + i] * dni;
        highest = std::max (highest, std::max (std::abs (x), std::abs (y)));

        if (mode != ClipStage::Mode::none)
            clip.process (x, y, mode, lowestClip);

        dL[wp + i] = dL[wp + i + ring] = x;
        dR[wp + i] = dR[wp + i + ring] = y;
    }

    tally.highest = highest;
    tally.lowestClip = lowestClip;
}

void Engine::measure (const Block& b, int first, int m)
{
    const double* const dL = bL.data();
    const double* const dR = bR.data();

    if (! b.truePeak)
    {
        for (int i = 0; i < m; ++i)
        {
            peakL[i] = std::abs (dL[first + i]);
            peakR[i] = std::abs (dR[first + i]);
        }
        return;
    }

    // The true-peak readings of the samples less their top band, plus the top band's held magnitude.
    b.tp.topBands (dL, first, m, bandL);
    b.tp.topBands (dR, first, m, bandR);
    for (int i = 0; i < m; ++i)
    {
        cutL[i] = dL[first + i - TOPD] - bandL[i];
        cutR[i] = dR[first + i - TOPD] - bandR[i];
    }
    b.tp.runPairs (tpL, tpR, cutL, cutR, m, readL, readR);
    for (int i = 0; i < m; ++i)
    {
        bandL[i] = std::abs (bandL[i]);
        bandR[i] = std::abs (bandR[i]);
    }
    tall.push (bandL, bandR, m, bandL, bandR);
    const double room = b.room;
    for (int i = 0; i < m; ++i)
    {
        peakL[i] = (readL[i] + 1.5 * bandL[i]) * room;
        peakR[i] = (readR[i] + 1.5 * bandR[i]) * room;
    }
}

void Engine::applyGains (const Block& b, Live& live0, Live& live1, double* left, double* right, int from, int m,
                         int first, int64_t t0, Tally& tally)
{
    // Locals, so that the stores into the rings and the output cannot make the compiler read
    // them again for every sample.
    Live g0 = live0, g1 = live1;
    const Law law = b.law;
    const double* const dL = bL.data();
    const double* const dR = bR.data();
    const int n = b.n, readBack = b.readBack;
    const double lo = b.lo, hi = b.hi, knee = b.knee, k = b.link, post0 = b.post0, post1 = b.post1;
    double lowest = tally.lowest;
    int caught = tally.caught;

    const bool hard = ! (knee > 0.0);
    for (int i = 0; i < m; ++i)
    {
        double ra, rb;
        if (hard)
        {
            // requestFor with the knee's ends at 1, without a branch on the peak.
            const double pa = peakL[i], pb = peakR[i];
            const double ia = 1.0 / pa, ib = 1.0 / pb;
            ra = pa <= 1.0 ? 1.0 : ia;
            rb = pb <= 1.0 ? 1.0 : ib;
        }
        else
        {
            ra = requestFor (peakL[i], lo, hi, knee);
            rb = requestFor (peakR[i], lo, hi, knee);
        }
        // Linked towards the lower request; where the two are equal this adds exactly 0.
        const double mn = std::min (ra, rb);
        ra += k * (mn - ra);
        rb += k * (mn - rb);

        const double gL = g0.step (ra, t0 + i, law);
        const double gR = g1.step (rb, t0 + i, law);

        const int d = first + i - readBack;
        double yL = dL[d] * gL;
        double yR = dR[d] * gR;
        // The last-resort clamp, counting what it catches, without a branch.
        caught += (std::abs (yL) > 1.000001 ? 1 : 0) + (std::abs (yR) > 1.000001 ? 1 : 0);
        yL = std::max (std::min (yL, 1.0), -1.0);
        yR = std::max (std::min (yR, 1.0), -1.0);
        const double f = (double) (from + i + 1) / n;
        const double posti = post0 + (post1 - post0) * f;
        left[from + i] = yL * posti;
        right[from + i] = yR * posti;

        lowest = std::min (lowest, std::min (gL, gR));
    }

    live0 = g0;
    live1 = g1;
    tally.lowest = lowest;
    tally.caught = caught;
}

void Engine::tellMeters (const Tally& tally)
{
    using bw::lowerTo, bw::raiseTo;
    lowerTo (grMin, (float) tally.lowest);
    lowerTo (clipMin, (float) tally.lowestClip);
    raiseTo (inLvl, (float) (ceilMade * tally.highest));
    if (tally.caught > 0)
        safety.fetch_add (tally.caught);
}

void Engine::run (double* left, double* right, int n)
{
    if (n < 1)
        return;

    const Block b = begin (n);
    Tally tally;
    Live g0 (c0), g1 (c1);

    // A chunk is taken in stretches that end at the end of the ring, so that each one's positions
    // run on without a wrap. Each stretch: drive it into the delay line, measure its peaks ahead of
    // the gain computer (they do not depend on the gain), then the gains and the delayed samples out.
    for (int from = 0; from < n;)
    {
        const int m = std::min ({ n - from, stretch, RB - w });
        const int first = w + RB;
        drive (b, left, right, from, m, w, tally);
        measure (b, first, m);
        applyGains (b, g0, g1, left, right, from, m, first, t, tally);
        from += m;
        w = (w + m) & RM;
        t += m;
    }

    g0.keep (c0);
    g1.keep (c1);
    clip.endBlock();
    checkNumbers();
    tellMeters (tally);
}

bool Engine::outputPeakWanted (int n)
{
    // The exchange only when a report has come, so that a block without one costs a load.
    if (reported.load (std::memory_order_relaxed) && reported.exchange (false, std::memory_order_relaxed))
        unread = 0;
    else
        unread = std::min (unreadLimit, unread + n);
    return unread < unreadLimit && peakRead.load (std::memory_order_relaxed);
}

void Engine::after (const float* left, const float* right, int n)
{
    if (resetRequest.exchange (false))
        loud.resetIntegrated();

    // The output true peak feeds only the report's "tpk": measured afresh from the first report
    // after a spell without one, and what it held when it stopped is not handed on.
    const bool wanted = outputPeakWanted (n);
    if (wanted && ! peakOn)
        loud.clearPeak();
    else if (! wanted && peakOn)
        tpk.store (0.0f, std::memory_order_relaxed);
    peakOn = wanted;

    const double peak = loud.process (left, right, n, wanted);
    if (wanted)
        bw::raiseTo (tpk, (float) peak);
    lufsM.store ((float) loud.momentary(), std::memory_order_relaxed);
    lufsS.store ((float) loud.shortTerm(), std::memory_order_relaxed);
    lufsI.store ((float) loud.integrated(), std::memory_order_relaxed);
}

Meters Engine::takeMeters()
{
    Meters m;
    m.gainMin = grMin.exchange (1.0f);
    m.clipMin = clipMin.exchange (1.0f);
    m.inLvl = inLvl.exchange (0.0f);
    m.tpk = tpk.exchange (0.0f);
    m.lufsM = lufsM.load();
    m.lufsS = lufsS.load();
    m.lufsI = lufsI.load();
    m.safety = safety.load();
    return m;
}

void Engine::extra (juce::DynamicObject& out)
{
    reported.store (true, std::memory_order_relaxed);
    writeFields (takeMeters(), out);
}

void Engine::faceSetting (const juce::String& k, const juce::var& v)
{
    if (const auto f = readFaceSetting (faceSettings(), k, v))
        setFaceSettings (*f);
}

void Engine::other (const juce::var& m)
{
    if (isMeterReset (m))
        resetLoudness();
}

} // namespace crestel
