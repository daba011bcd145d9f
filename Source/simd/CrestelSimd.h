#pragma once

namespace crestel
{
struct Tables;
struct Peak;
}

namespace crestel::simd
{

/** Instruction-set levels of the filters, lowest first. `plain` is portable C++ and the only level
    off x86; SSE2 is what every x86-64 processor has; `avx2fma` needs both AVX2 and FMA. */
enum class Level
{
    plain,
    sse2,
    avx2,
    avx2fma
};

/** The level's short name: "plain", "sse2", "avx2" or "avx2fma". */
const char* nameOf (Level level);

/** The widest level this processor runs, asked of it once. */
Level widest();

/** The level the filters run at: the widest, unless `use` has chosen a lower one. */
Level active();

/** Runs the filters at `wanted`, or at the widest this processor has when that is lower, and
    returns the level now in force. Meant for tests and comparisons, while no audio runs. */
Level use (Level wanted);

/** The K-weighting's two biquads (BS.1770 shelf, then high pass) and their state per channel. */
struct Weighting
{
    double sb0 = 0, sb1 = 0, sb2 = 0, sa1 = 0, sa2 = 0;   // high-shelf coefficients
    double ha1 = 0, ha2 = 0;                              // high-pass feedback (feed-forward 1, -2, 1)
    double zs[2][2] = {};                                 // high-shelf states, per channel
    double zh[2][2] = {};                                 // high-pass states, per channel
};

/** Every vectorised measure at one level. The plain level is the straightforward code; SSE2 and
    AVX2 give its results to within the order of their sums, and AVX2+FMA also rounds its fused
    multiply-adds once. */
struct Kernels
{
    /** Sum of taps[k] * x[k] for k from 0 to 127. */
    double (*dot128) (const double* taps, const double* x);
    /** taps[32] * x[32] + the sum over j from 0 to 31 of taps[j] * (x[64 - j] + x[j]). */
    double (*pairs65) (const double* taps, const double* x);
    /** pairs65 (taps, x + i) into out[i] for i from 0 to n - 1. */
    void (*bands65) (const double* taps, const double* x, int n, double* out);

    /** Two true-peak measures' next samples side by side: as l.run (xl) and r.run (xr). */
    void (*pair) (const Tables&, Peak& l, Peak& r, double xl, double xr, double& readL, double& readR);
    /** n calls of pair, the readings into readL and readR. */
    void (*pairs) (const Tables&, Peak& l, Peak& r, const double* xl, const double* xr, int n, double* readL, double* readR);
    /** n calls of pair, returning the highest reading, or not a number if a reading is not one. */
    double (*highest) (const Tables&, Peak& l, Peak& r, const double* xl, const double* xr, int n);

    /** K-weights n samples of both channels through w, adding each sample's weighted power
        (left squared plus right squared) to power in turn. */
    void (*weigh) (Weighting& w, const float* left, const float* right, int n, double& power);
};

/** The kernels of the level in force. */
const Kernels& kernels();

} // namespace crestel::simd
