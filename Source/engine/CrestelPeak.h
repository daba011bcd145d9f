#pragma once

#include "CrestelSimd.h"

#include <vector>

namespace crestel
{

/** Delay of a Peak reading: its eight points end with the input sample of this many calls ago. */
inline constexpr int TPD = 65;
/** Delay of the top-band split in front of the measure. */
inline constexpr int TOPD = 32;
/** Whole delay of the gain computer's true-peak reading (split, measure, earlier sample). */
inline constexpr int TPK = TOPD + TPD + 1;

/** The (N + 1) / 2 taps (N = 4m + 3) of a Kaiser-windowed half-band low-pass that make the
    point half way between two samples, scaled to add up to 1. */
std::vector<double> halfTaps (int N, double beta);

/** The true-peak measure's filters, built once per process. */
struct Tables
{
    double H1[128];   // halfTaps (255, 6): base rate to twice the rate
    double H2[8];     // halfTaps (15, 6): twice to four times the rate
    double H3[6];     // halfTaps (11, 6): four to eight times the rate
    double TOPH[65];  // passes only the top of the band, 32 samples late

    /** Fills the four tables. */
    Tables();

    /** The modified Bessel function I0 from the first 40 terms of its power series. */
    static double bessel (double x);
};

/** The single Tables, built on first use. */
const Tables& tables();

/** Eight-times oversampled peak measure of one channel. A cleared Peak is all zero. */
struct Peak
{
    double a[512];   // base-rate ring, each sample at ai and ai + 256
    double z[512];   // the same ring newest first, each sample at 255 - ai and 511 - ai
    double b[64];    // twice-rate ring, each sample at (i & 31) and (i & 31) + 32
    double c[64];    // four-times-rate ring, each sample at (i & 31) and (i & 31) + 32
    double pa;       // the point before the last one (magnitude)
    double pb;       // the last point (magnitude)
    int ai;          // write position in a, 0 to 255
    int bi;          // twice-rate counter, wraps at 65536
    int ci;          // four-times-rate counter, wraps at 65536

    /** Sets every field to zero. */
    void clear();

    /** Takes the next sample and returns the tallest point of the stretch it completes,
        which ends with the sample of TPD calls ago. */
    double run (double x);
};

/** Feeds two measures their next samples side by side (the left and right of one moment) and
    gives their readings: the same as two calls of run, worked out together. */
void runPair (Peak& l, Peak& r, double xl, double xr, double& readL, double& readR);

/** Feeds two measures n samples each and writes their readings: the same as n calls of runPair. */
void runPairs (Peak& l, Peak& r, const double* xl, const double* xr, int n, double* readL, double* readR);

/** Feeds two measures n samples each and returns the highest of all their readings, or not a
    number if a reading is not one: what a meter keeps of n calls of runPair. */
double highestOfPairs (Peak& l, Peak& r, const double* xl, const double* xr, int n);

/** The top band of the doubled delay line dl around the sample 32 before position top. */
double topBand (const double* dl, int top);

/** The top bands for the n positions from top on, into out: the same as n calls of topBand. */
void topBands (const double* dl, int top, int n, double* out);

/** The measures' filters at the instruction-set level in force, taken once per chunk so that
    each sample reaches them without a look-up. Valid while no test changes the level. */
struct Filters
{
    const Tables& t;
    const simd::Kernels& k;

    /** As the free runPair. */
    void runPair (Peak& l, Peak& r, double xl, double xr, double& readL, double& readR) const
    {
        k.pair (t, l, r, xl, xr, readL, readR);
    }

    /** As the free runPairs. */
    void runPairs (Peak& l, Peak& r, const double* xl, const double* xr, int n, double* readL, double* readR) const
    {
        k.pairs (t, l, r, xl, xr, n, readL, readR);
    }

    /** As the free highestOfPairs. */
    double highestOfPairs (Peak& l, Peak& r, const double* xl, const double* xr, int n) const
    {
        return k.highest (t, l, r, xl, xr, n);
    }

    /** As the free topBand. */
    double topBand (const double* dl, int top) const { return k.pairs65 (t.TOPH, dl + top - 64); }

    /** As the free topBands. */
    void topBands (const double* dl, int top, int n, double* out) const { k.bands65 (t.TOPH, dl + top - 64, n, out); }
};

/** The filters of the level in force now. */
Filters filters();

} // namespace crestel
