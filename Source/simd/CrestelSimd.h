#pragma once

#include <cstdint>
#include <vector>

namespace crestel
{
struct Tables;
struct Peak;
}

namespace crestel::simd
{

/** How the measures run: the plain C++ level (0), or one of Highway's targets named by its bit
    (HWY_AVX3, HWY_AVX2, HWY_SSE4, HWY_NEON, HWY_SVE, HWY_EMU128 ...). A lower bit is a wider
    target; EMU128 is Highway's portable 128-bit emulation. */
using Level = std::int64_t;

/** The straightforward C++ every other level is held to. */
inline constexpr Level plain = 0;

/** The level's name: "plain", or Highway's name of the target ("AVX3", "AVX2", "NEON", "EMU128"). */
const char* nameOf (Level level);

/** The level named so (as nameOf gives it), or -1 if this build has none of that name. */
Level named (const char* name);

/** Every level this build holds: plain, then its targets widest first. */
std::vector<Level> compiled();

/** Whether this processor runs the level. */
bool runs (Level level);

/** The widest level this processor runs, asked of it once. */
Level widest();

/** The level the filters run at: the widest, unless `use` has chosen another. */
Level active();

/** Runs the filters at `wanted` if this processor has it (else leaves the level as it is) and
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

/** Every vectorised measure at one level. The plain level is the straightforward code; the vector
    targets give its results to within the order of their sums and their fused multiply-adds. */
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
