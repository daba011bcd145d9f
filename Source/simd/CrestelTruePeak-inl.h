// The true-peak measures' steps at one Highway target: the single pair step with both channels
// side by side, and stretches of samples worked through in passes, the first stage a vector of
// taps at a time and the short stages a vector of consecutive samples at a time. Re-included per
// target by CrestelSimd.cpp; Peak::run (CrestelPeak.cpp) is the plain step they follow.
#if defined(CRESTEL_TRUE_PEAK_INL_H_) == defined(HWY_TARGET_TOGGLE)
 #ifdef CRESTEL_TRUE_PEAK_INL_H_
  #undef CRESTEL_TRUE_PEAK_INL_H_
 #else
  #define CRESTEL_TRUE_PEAK_INL_H_
 #endif

#include "CrestelPeak.h"
#include "CrestelSum-inl.h"

#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

HWY_BEFORE_NAMESPACE();
namespace crestel::simd::HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

// Two lanes: the left channel in lane 0, the right in lane 1.
using D2 = hn::FixedTag<double, 2>;
using V2 = hn::Vec<D2>;

// x where it is over y, else y (y when either is not a number), as std::max (y, x).
template <class V>
HWY_INLINE V Most (V x, V y)
{
    return hn::IfThenElse (hn::Gt (x, y), x, y);
}

// One point of the eight-times stream for both channels: the top of the parabola through the
// last three points when the middle one stands over both neighbours, else the middle point.
// The parabola is worked out only when a channel has such a point, rare at eight times the rate.
HWY_INLINE void Point2 (V2 cur, V2& pa, V2& pb, V2& m)
{
    const D2 d;
    V2 best = pb;
    const auto up = hn::And (hn::Ge (pb, pa), hn::Ge (pb, cur));
    if (! hn::AllFalse (d, up))
    {
        const V2 dd = hn::Add (hn::Sub (pa, hn::Mul (hn::Set (d, 2.0), pb)), cur);
        const auto take = hn::And (up, hn::Lt (dd, hn::Set (d, -1e-300)));
        if (! hn::AllFalse (d, take))
        {
            const V2 diff = hn::Sub (pa, cur);
            const V2 crest = hn::Sub (pb, hn::Div (hn::Mul (diff, diff), hn::Mul (hn::Set (d, 8.0), dd)));
            best = hn::IfThenElse (take, crest, pb);
        }
    }
    m = Most (best, m);
    pa = pb;
    pb = cur;
}

// Entry i of a left and a right ring, side by side.
HWY_INLINE V2 Both (const double* l, const double* r, int i)
{
    const D2 d;
    return hn::InterleaveLower (d, hn::Set (d, l[i]), hn::Set (d, r[i]));
}

// Stores entry i of both doubled rings, in both of its places.
HWY_INLINE void StoreBoth (V2 v, double* l, double* r, int i)
{
    const D2 d;
    HWY_ALIGN double lanes[2];
    hn::Store (v, d, lanes);
    l[i] = l[i + 32] = lanes[0];
    r[i] = r[i + 32] = lanes[1];
}

// Writes both new samples to the oldest-first rings and gives the newest of each there, and the
// place in the newest-first ring where the new sample goes once the first stage has run.
HWY_INLINE void Feed (Peak& l, Peak& r, double xl, double xr, const double*& topL, const double*& topR,
                      double*& newL, double*& newR)
{
    l.a[l.ai] = l.a[l.ai + 256] = xl;
    r.a[r.ai] = r.a[r.ai + 256] = xr;
    topL = l.a + l.ai + 256;
    topR = r.a + r.ai + 256;
    newL = l.z + 255 - l.ai;
    newR = r.z + 255 - r.ai;
    l.ai = (l.ai + 1) & 255;
    r.ai = (r.ai + 1) & 255;
}

// The first stage of two channels. H1 is symmetric, so each tap multiplies the sum of the two
// samples it meets: x[k] + x[127 - k] for k from 0 to 63, where x holds the 128 newest samples
// oldest first and w the same newest first, so that w[k] is x[127 - k]. w[0] and v[0] are not
// yet written: the newest samples xn, yn come from registers, so that the loads of their
// neighbours do not wait for a store they only partly overlap. 64 is a multiple of two vectors.
// taps (j) gives the j-th vector of H1's 64 taps.
template <class D, class Taps>
HWY_INLINE void HalfBandWith (D d, Taps taps, const double* x, const double* w, double xn,
                              const double* y, const double* v, double yn, double& dx, double& dy)
{
    const size_t N = hn::Lanes (d);
    const auto first = hn::FirstN (d, 1);
    const auto h0 = taps (0), h1 = taps (1);
    const auto w0 = hn::IfThenElse (first, hn::Set (d, xn), hn::LoadU (d, w));
    const auto v0 = hn::IfThenElse (first, hn::Set (d, yn), hn::LoadU (d, v));
    auto s0 = hn::Mul (h0, hn::Add (hn::LoadU (d, x), w0));
    auto t0 = hn::Mul (h0, hn::Add (hn::LoadU (d, y), v0));
    auto s1 = hn::Mul (h1, hn::Add (hn::LoadU (d, x + N), hn::LoadU (d, w + N)));
    auto t1 = hn::Mul (h1, hn::Add (hn::LoadU (d, y + N), hn::LoadU (d, v + N)));
    for (size_t k = 2 * N, j = 2; k < 64; k += 2 * N, j += 2)
    {
        const auto hk0 = taps (j), hk1 = taps (j + 1);
        s0 = hn::MulAdd (hk0, hn::Add (hn::LoadU (d, x + k), hn::LoadU (d, w + k)), s0);
        t0 = hn::MulAdd (hk0, hn::Add (hn::LoadU (d, y + k), hn::LoadU (d, v + k)), t0);
        s1 = hn::MulAdd (hk1, hn::Add (hn::LoadU (d, x + k + N), hn::LoadU (d, w + k + N)), s1);
        t1 = hn::MulAdd (hk1, hn::Add (hn::LoadU (d, y + k + N), hn::LoadU (d, v + k + N)), t1);
    }
    dx = SumInHalves (d, hn::Add (s0, s1));
    dy = SumInHalves (d, hn::Add (t0, t1));
}

HWY_INLINE void HalfBand (const double* HWY_RESTRICT h, const double* x, const double* w, double xn,
                          const double* y, const double* v, double yn, double& dx, double& dy)
{
    const hn::ScalableTag<double> d;
    HalfBandWith (d, [d, h] (size_t j) { return hn::LoadU (d, h + j * hn::Lanes (d)); }, x, w, xn, y, v, yn, dx, dy);
}

// The AVX-512 targets the fast path below is built for: Highway 1.2's AVX3_ZEN4 among them, the
// widest on Zen 4 and 5 there.
#undef CRESTEL_FIRST_STAGE_GROUPS
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL || (defined (HWY_AVX3_ZEN4) && HWY_TARGET == HWY_AVX3_ZEN4)
 #define CRESTEL_FIRST_STAGE_GROUPS 1
#else
 #define CRESTEL_FIRST_STAGE_GROUPS 0
#endif

#if CRESTEL_FIRST_STAGE_GROUPS
// AVX-512 fast path of the first stage: one channel's outputs for eight consecutive samples at
// once, a lane each. x points at the oldest sample of the first output's window (a + ai0 + 129,
// ai0 a multiple of 8, so the group does not wrap the ring). The sums are taken in HalfBandWith's
// order, so the readings are the same to the bit: per tap lane l, the taps l + 8 j for even j into
// one sum and for odd j into another, those two added, then the lanes folded in halves (lane l
// with lane l + 4, + 2, + 1) as SumInHalves does, without a horizontal sum per output. The group's
// 135 window samples are loaded once as 17 vectors and every other run of 8 is made from two
// neighbours by a lane shift (valignq), not loaded again across cache lines. Highway 1.0.3 has no
// portable whole-vector lane shift, hence the intrinsics. (The same grouping written portably
// measured no faster at AVX2 and SSE4, where loads that split lines are fewer.)
template <int R>
HWY_INLINE __m512d ShiftedBy (const __m512d* v, int m)
{
    if constexpr (R == 0)
        return v[m];
    else
        return _mm512_castsi512_pd (_mm512_alignr_epi64 (_mm512_castpd_si512 (v[m + 1]), _mm512_castpd_si512 (v[m]), R));
}

// Tap lane L's two sums (taps L + 8 j, j even and odd) added: x[k] + x[127 - k] for the group.
template <int L>
HWY_INLINE __m512d LaneSums (const double* HWY_RESTRICT h, const __m512d* v)
{
    const auto pairAt = [v] (int j) { return _mm512_add_pd (ShiftedBy<L> (v, j), ShiftedBy<7 - L> (v, 15 - j)); };
    __m512d s0 = _mm512_mul_pd (_mm512_set1_pd (h[L]), pairAt (0));
    __m512d s1 = _mm512_mul_pd (_mm512_set1_pd (h[8 + L]), pairAt (1));
    for (int j = 2; j < 8; j += 2)
    {
        s0 = _mm512_fmadd_pd (_mm512_set1_pd (h[8 * j + L]), pairAt (j), s0);
        s1 = _mm512_fmadd_pd (_mm512_set1_pd (h[8 * j + 8 + L]), pairAt (j + 1), s1);
    }
    return _mm512_add_pd (s0, s1);
}

HWY_INLINE void HalfBandGroupAvx512 (const double* HWY_RESTRICT h, const double* x, double* out)
{
    __m512d v[17];
    for (int m = 0; m < 16; ++m)
        v[m] = _mm512_loadu_pd (x + 8 * m);
    v[16] = _mm512_maskz_loadu_pd (0x7f, x + 128);   // x[135] lies past the ring and is never used
    __m512d t0 = LaneSums<0> (h, v), t1 = LaneSums<1> (h, v), t2 = LaneSums<2> (h, v), t3 = LaneSums<3> (h, v);
    const __m512d t4 = LaneSums<4> (h, v), t5 = LaneSums<5> (h, v), t6 = LaneSums<6> (h, v), t7 = LaneSums<7> (h, v);
    t0 = _mm512_add_pd (t4, t0);
    t1 = _mm512_add_pd (t5, t1);
    t2 = _mm512_add_pd (t6, t2);
    t3 = _mm512_add_pd (t7, t3);
    t0 = _mm512_add_pd (t2, t0);
    t1 = _mm512_add_pd (t3, t1);
    _mm512_storeu_pd (out, _mm512_add_pd (t1, t0));
}
#endif

// Peak::run's steps after the first stage, each one on both channels. The last two points of
// both channels stay in p0, p1 from one step to the next.
HWY_INLINE void PairAfterFirst (const Tables& t, Peak& l, Peak& r, const double* topL, const double* topR,
                                double eL, double eR, V2& p0, V2& p1, double& readL, double& readR)
{
    const D2 d;
    const V2 h20 = hn::Set (d, t.H2[0]), h21 = hn::Set (d, t.H2[1]);
    const V2 h22 = hn::Set (d, t.H2[2]), h23 = hn::Set (d, t.H2[3]);
    const V2 h30 = hn::Set (d, t.H3[0]), h31 = hn::Set (d, t.H3[1]), h32 = hn::Set (d, t.H3[2]);
    // Each ring's newest entries, read without wrapping from its doubled copy.
    double* const bl = l.b + (l.bi & 31);
    double* const br = r.b + (r.bi & 31);
    double* const cl = l.c + (l.ci & 31);
    double* const cr = r.c + (r.ci & 31);
    const V2 o1 = Both (bl, br, 31), o2 = Both (bl, br, 30), o3 = Both (bl, br, 29);
    const V2 o4 = Both (bl, br, 28), o5 = Both (bl, br, 27), o6 = Both (bl, br, 26);
    const V2 o7 = Both (bl, br, 25);
    const V2 v0 = hn::InterleaveLower (d, hn::Set (d, eL), hn::Set (d, eR));
    const V2 v1 = Both (topL, topR, -63);

    const auto sum = [] (V2 a, V2 b) { return hn::Add (a, b); };
    const V2 u0 = hn::MulAdd (h23, sum (o3, o4), hn::MulAdd (h22, sum (o2, o5), hn::MulAdd (h21, sum (o1, o6), hn::Mul (h20, sum (v0, o7)))));
    const V2 u1 = o3;
    const V2 u2 = hn::MulAdd (h23, sum (o2, o3), hn::MulAdd (h22, sum (o1, o4), hn::MulAdd (h21, sum (v0, o5), hn::Mul (h20, sum (v1, o6)))));
    const V2 u3 = o2;

    const V2 q1 = Both (cl, cr, 31), q2 = Both (cl, cr, 30), q3 = Both (cl, cr, 29);
    const V2 q4 = Both (cl, cr, 28), q5 = Both (cl, cr, 27);
    const V2 s0 = hn::MulAdd (h32, sum (q2, q3), hn::MulAdd (h31, sum (q1, q4), hn::Mul (h30, sum (u0, q5))));
    const V2 s1 = hn::MulAdd (h32, sum (q1, q2), hn::MulAdd (h31, sum (u0, q3), hn::Mul (h30, sum (u1, q4))));
    const V2 s2 = hn::MulAdd (h32, sum (u0, q1), hn::MulAdd (h31, sum (u1, q2), hn::Mul (h30, sum (u2, q3))));
    const V2 s3 = hn::MulAdd (h32, sum (u1, u0), hn::MulAdd (h31, sum (u2, q1), hn::Mul (h30, sum (u3, q2))));

    StoreBoth (v0, bl, br, 0);
    StoreBoth (v1, bl, br, 1);
    StoreBoth (u0, cl, cr, 0);
    StoreBoth (u1, cl, cr, 1);
    StoreBoth (u2, cl, cr, 2);
    StoreBoth (u3, cl, cr, 3);
    l.bi = (l.bi + 2) & 0xffff;
    r.bi = (r.bi + 2) & 0xffff;
    l.ci = (l.ci + 4) & 0xffff;
    r.ci = (r.ci + 4) & 0xffff;

    V2 m = hn::Zero (d);
    Point2 (hn::Abs (s0), p0, p1, m);
    Point2 (hn::Abs (q2), p0, p1, m);
    Point2 (hn::Abs (s1), p0, p1, m);
    Point2 (hn::Abs (q1), p0, p1, m);
    Point2 (hn::Abs (s2), p0, p1, m);
    Point2 (hn::Abs (u0), p0, p1, m);
    Point2 (hn::Abs (s3), p0, p1, m);
    Point2 (hn::Abs (u1), p0, p1, m);

    HWY_ALIGN double reading[2];
    hn::Store (Most (m, p1), d, reading);
    readL = reading[0];
    readR = reading[1];
}

inline void Pair (const Tables& t, Peak& l, Peak& r, double xl, double xr, double& readL, double& readR)
{
    const D2 d;
    V2 p0 = hn::InterleaveLower (d, hn::Set (d, l.pa), hn::Set (d, r.pa));
    V2 p1 = hn::InterleaveLower (d, hn::Set (d, l.pb), hn::Set (d, r.pb));
    const double* topL;
    const double* topR;
    double* newL;
    double* newR;
    Feed (l, r, xl, xr, topL, topR, newL, newR);
    double eL, eR;
    HalfBand (t.H1, topL - 127, newL, xl, topR - 127, newR, xr, eL, eR);
    newL[0] = newL[256] = xl;
    newR[0] = newR[256] = xr;
    PairAfterFirst (t, l, r, topL, topR, eL, eR, p0, p1, readL, readR);
    HWY_ALIGN double points[2][2];
    hn::Store (p0, d, points[0]);
    hn::Store (p1, d, points[1]);
    l.pa = points[0][0];
    r.pa = points[0][1];
    l.pb = points[1][0];
    r.pb = points[1][1];
}

// A stretch of samples is worked through in passes, stage by stage: the first stage for both
// channels, then each channel's short stages and points for a vector of consecutive samples at
// a time, as nothing there feeds back.
constexpr int pass = 32;                                           // samples per pass
constexpr int back = 4;                                            // older entries in front of each pass's arrays
constexpr int lanesAtMost = (int) (HWY_MAX_BYTES / sizeof (double));   // lanes of the widest vector at this target
constexpr int size = back + pass + lanesAtMost;                      // each pass's arrays, run on to a whole vector

// One channel's pass after the first stage. E[back + i] and O[back + i] are the twice-rate
// samples of sample i (the first stage's output and the delayed input), the entries in front of
// them the older ones from the ring; the arrays run on, zeroed, to a whole vector past n. With
// `highest`, no readings are written: top gathers lane by lane the highest reading, and bad is
// all ones in a lane that saw a reading that was not a number.
template <bool highest, class D>
HWY_INLINE void ShortStages (D d, const Tables& t, Peak& p, double* E, double* O, int n, double* read,
                             hn::Vec<D>& top, hn::Vec<D>& bad)
{
    using V = hn::Vec<D>;
    const int N = (int) hn::Lanes (d);
    const auto at = [d] (const double* q) { return hn::LoadU (d, q); };
    const auto put = [d] (double* q, V v) { hn::StoreU (v, d, q); };
    const auto splat = [d] (double x) { return hn::Set (d, x); };
    const auto sum = [] (V a, V b) { return hn::Add (a, b); };
    double u0s[size], u2s[size];
    double s0s[size], s1s[size], s2s[size], s3s[size];

    // The older entries: o_k is the twice-rate sample k before this pass, q_k the four-times.
    const double* const ob = p.b + (p.bi & 31) + 32;
    const double* const oc = p.c + (p.ci & 31) + 32;
    for (int k = 1; k <= 3; ++k)
        E[back - k] = ob[-2 * k];
    for (int k = 1; k <= 4; ++k)
        O[back - k] = ob[1 - 2 * k];
    u0s[back - 1] = oc[-4];
    u2s[back - 1] = oc[-2];
    s3s[back - 1] = p.pa;

    const V h20 = splat (t.H2[0]), h21 = splat (t.H2[1]), h22 = splat (t.H2[2]), h23 = splat (t.H2[3]);
    const V h30 = splat (t.H3[0]), h31 = splat (t.H3[1]), h32 = splat (t.H3[2]);
    const double* const e = E + back;
    const double* const o = O + back;
    double* const u0 = u0s + back;
    double* const u2 = u2s + back;
    double* const s3 = s3s + back;

    // Four-times rate: u0 and u2 filtered, u1 = o[i - 2] and u3 = e[i - 1] delayed.
    for (int i = 0; i < n; i += N)
    {
        put (u0 + i, hn::MulAdd (h23, sum (at (o + i - 2), at (e + i - 2)),
                     hn::MulAdd (h22, sum (at (e + i - 1), at (o + i - 3)),
                     hn::MulAdd (h21, sum (at (o + i - 1), at (e + i - 3)), hn::Mul (h20, sum (at (e + i), at (o + i - 4)))))));
        put (u2 + i, hn::MulAdd (h23, sum (at (e + i - 1), at (o + i - 2)),
                     hn::MulAdd (h22, sum (at (o + i - 1), at (e + i - 2)),
                     hn::MulAdd (h21, sum (at (e + i), at (o + i - 3)), hn::Mul (h20, sum (at (o + i), at (e + i - 3)))))));
    }

    // Eight times: the newest four-times samples q1 to q5 before each sample are e[i - 2],
    // u2[i - 1], o[i - 3], u0[i - 1] and e[i - 3].
    for (int i = 0; i < n; i += N)
    {
        const V q1 = at (e + i - 2), q2 = at (u2 + i - 1), q3 = at (o + i - 3), q4 = at (u0 + i - 1), q5 = at (e + i - 3);
        const V a0 = at (u0 + i), a1 = at (o + i - 2), a2 = at (u2 + i), a3 = at (e + i - 1);
        put (s0s + i, hn::MulAdd (h32, sum (q2, q3), hn::MulAdd (h31, sum (q1, q4), hn::Mul (h30, sum (a0, q5)))));
        put (s1s + i, hn::MulAdd (h32, sum (q1, q2), hn::MulAdd (h31, sum (a0, q3), hn::Mul (h30, sum (a1, q4)))));
        put (s2s + i, hn::MulAdd (h32, sum (a0, q1), hn::MulAdd (h31, sum (a1, q2), hn::Mul (h30, sum (a2, q3)))));
        put (s3 + i, hn::MulAdd (h32, sum (a1, a0), hn::MulAdd (h31, sum (a2, q1), hn::Mul (h30, sum (a3, q2)))));
    }

    // Every lane's parabola is worked out, as a branch on crests that come and go would be
    // mispredicted; lanes without one divide plain numbers instead, so that no tiny value slows
    // the division.
    const auto point = [splat] (V pa, V pb, V cur, V& m)
    {
        const V dd = hn::Add (hn::Sub (pa, hn::Mul (splat (2.0), pb)), cur);
        const auto take = hn::And (hn::And (hn::Ge (pb, pa), hn::Ge (pb, cur)), hn::Lt (dd, splat (-1e-300)));
        const V diff = hn::IfThenElseZero (take, hn::Sub (pa, cur));
        const V crest = hn::Sub (pb, hn::Div (hn::Mul (diff, diff), hn::Mul (splat (8.0), hn::IfThenElse (take, dd, splat (-1.0)))));
        m = Most (hn::IfThenElse (take, crest, pb), m);
    };

    // The points in time order: s0, q2, s1, q1, s2, u0, s3, u1; before them the last two of the
    // sample before.
    for (int i = 0; i < n; i += N)
    {
        V p6 = hn::Abs (at (s3 + i - 1)), p7 = hn::Abs (at (o + i - 3));
        V x0 = hn::Abs (at (s0s + i)), x1 = hn::Abs (at (u2 + i - 1)), x2 = hn::Abs (at (s1s + i)), x3 = hn::Abs (at (e + i - 2));
        V x4 = hn::Abs (at (s2s + i)), x5 = hn::Abs (at (u0 + i)), x6 = hn::Abs (at (s3 + i)), x7 = hn::Abs (at (o + i - 2));
        if constexpr (highest)
        {
            if (i + N > n)
            {
                // Lanes past the stretch count as silence.
                const auto in = hn::FirstN (d, (size_t) (n - i));
                p6 = hn::IfThenElseZero (in, p6);
                p7 = hn::IfThenElseZero (in, p7);
                x0 = hn::IfThenElseZero (in, x0);
                x1 = hn::IfThenElseZero (in, x1);
                x2 = hn::IfThenElseZero (in, x2);
                x3 = hn::IfThenElseZero (in, x3);
                x4 = hn::IfThenElseZero (in, x4);
                x5 = hn::IfThenElseZero (in, x5);
                x6 = hn::IfThenElseZero (in, x6);
                x7 = hn::IfThenElseZero (in, x7);
            }

            // Every point is a reading or stands under a later one; a parabola through a point b
            // that stands over both neighbours peaks at no more than 1.125 b, so its parabolas
            // matter only where 1.13 b reaches over the highest so far. Folded one by one, so
            // that a point that is not a number drops out as it does from the readings.
            V under = Most (p7, hn::Zero (d));
            under = Most (x0, under);
            under = Most (x1, under);
            under = Most (x2, under);
            under = Most (x3, under);
            under = Most (x4, under);
            under = Most (x5, under);
            under = Most (x6, under);
            top = Most (x7, Most (under, top));
            // IsNaN, as Ne is an ordered comparison on some targets.
            bad = hn::Or (bad, hn::VecFromMask (d, hn::IsNaN (x7)));
            if (hn::AllFalse (d, hn::Gt (hn::Mul (under, splat (1.13)), top)))
                continue;
        }
        V m = hn::Zero (d);
        point (p6, p7, x0, m);
        point (p7, x0, x1, m);
        point (x0, x1, x2, m);
        point (x1, x2, x3, m);
        point (x2, x3, x4, m);
        point (x3, x4, x5, m);
        point (x4, x5, x6, m);
        point (x5, x6, x7, m);
        if constexpr (highest)
            top = Most (m, top);
        else
        {
            const V reading = Most (m, x7);
            if (i + N <= n)
                put (read + i, reading);
            else
            {
                HWY_ALIGN double lanes[lanesAtMost];
                hn::Store (reading, d, lanes);
                for (int k = 0; i + k < n; ++k)
                    read[i + k] = lanes[k];
            }
        }
    }

    // The rings and the last two points as the single step leaves them; a step reads the newest
    // seven twice-rate and five four-times-rate entries, those of the last four samples.
    const int bn = p.bi, cn = p.ci;
    for (int i = std::max (0, n - 4); i < n; ++i)
    {
        double* const bw = p.b + ((bn + 2 * i) & 31);
        bw[0] = bw[32] = e[i];
        bw[1] = bw[33] = o[i];
    }
    for (int i = std::max (0, n - 2); i < n; ++i)
    {
        double* const cw = p.c + ((cn + 4 * i) & 31);
        cw[0] = cw[32] = u0[i];
        cw[1] = cw[33] = o[i - 2];
        cw[2] = cw[34] = u2[i];
        cw[3] = cw[35] = e[i - 1];
    }
    p.bi = (bn + 2 * n) & 0xffff;
    p.ci = (cn + 4 * n) & 0xffff;
    p.pa = std::abs (s3[n - 1]);
    p.pb = std::abs (o[n - 3]);
}

// The first stage of a pass for both channels, then the rest channel by channel.
template <bool highest, class D, class Taps>
HWY_INLINE void PassesWith (D d, Taps taps, const Tables& t, Peak& l, Peak& r, const double* xl, const double* xr,
                            int n, double* readL, double* readR, hn::Vec<D>& top, hn::Vec<D>& bad)
{
    const int N = (int) hn::Lanes (d);
    double EL[size], OL[size], ER[size], OR[size];
    for (int from = 0; from < n; from += pass)
    {
        const int m = std::min (pass, n - from);
        for (int i = 0; i < m;)
        {
#if CRESTEL_FIRST_STAGE_GROUPS
            // A whole group of eight that does not wrap the rings: its outputs a lane each.
            if (std::is_same_v<D, hn::ScalableTag<double>> && i + 8 <= m && (l.ai & 7) == 0 && r.ai == l.ai)
            {
                const int a0 = l.ai;
                for (int q = 0; q < 8; ++q)
                {
                    const double* topL;
                    const double* topR;
                    double* newL;
                    double* newR;
                    const double x = xl[from + i + q], y = xr[from + i + q];
                    Feed (l, r, x, y, topL, topR, newL, newR);
                    newL[0] = newL[256] = x;
                    newR[0] = newR[256] = y;
                    OL[back + i + q] = topL[-63];
                    OR[back + i + q] = topR[-63];
                }
                HalfBandGroupAvx512 (t.H1, l.a + a0 + 129, EL + back + i);
                HalfBandGroupAvx512 (t.H1, r.a + a0 + 129, ER + back + i);
                i += 8;
                continue;
            }
#endif
            const double* topL;
            const double* topR;
            double* newL;
            double* newR;
            const double x = xl[from + i], y = xr[from + i];
            Feed (l, r, x, y, topL, topR, newL, newR);
            HalfBandWith (d, taps, topL - 127, newL, x, topR - 127, newR, y, EL[back + i], ER[back + i]);
            newL[0] = newL[256] = x;
            newR[0] = newR[256] = y;
            OL[back + i] = topL[-63];
            OR[back + i] = topR[-63];
            ++i;
        }
        for (int i = m; i < m + N; ++i)
            EL[back + i] = OL[back + i] = ER[back + i] = OR[back + i] = 0.0;
        ShortStages<highest> (d, t, l, EL, OL, m, highest ? nullptr : readL + from, top, bad);
        ShortStages<highest> (d, t, r, ER, OR, m, highest ? nullptr : readR + from, top, bad);
    }
}

template <bool highest, class D>
HWY_INLINE void Passes (D d, const Tables& t, Peak& l, Peak& r, const double* xl, const double* xr, int n,
                        double* readL, double* readR, hn::Vec<D>& top, hn::Vec<D>& bad)
{
#if HWY_MAX_BYTES == 64 && ! HWY_HAVE_SCALABLE
    // Eight doubles to a register: the first stage's taps fit in eight of the 32 registers and
    // are loaded once per stretch, not once per sample; the stage waits on its loads.
    hn::Vec<D> held[8];
    for (size_t j = 0; j < 8; ++j)
        held[j] = hn::LoadU (d, t.H1 + 8 * j);
    PassesWith<highest> (d, [&held] (size_t j) { return held[j]; }, t, l, r, xl, xr, n, readL, readR, top, bad);
#else
    PassesWith<highest> (d, [d, &t] (size_t j) { return hn::LoadU (d, t.H1 + j * hn::Lanes (d)); },
                         t, l, r, xl, xr, n, readL, readR, top, bad);
#endif
}

inline void Pairs (const Tables& t, Peak& l, Peak& r, const double* xl, const double* xr, int n,
                   double* readL, double* readR)
{
    const hn::ScalableTag<double> d;
    auto top = hn::Zero (d), bad = hn::Zero (d);
    Passes<false> (d, t, l, r, xl, xr, n, readL, readR, top, bad);
}

inline double Highest (const Tables& t, Peak& l, Peak& r, const double* xl, const double* xr, int n)
{
    const hn::ScalableTag<double> d;
    auto top = hn::Zero (d), bad = hn::Zero (d);
    Passes<true> (d, t, l, r, xl, xr, n, nullptr, nullptr, top, bad);
    if (! hn::AllFalse (d, hn::MaskFromVec (bad)))
        return std::numeric_limits<double>::quiet_NaN();
    return std::max (0.0, hn::GetLane (hn::MaxOfLanes (d, top)));
}

} // namespace crestel::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
