#pragma once

namespace crestel::simd
{

/** Instruction-set levels of the true-peak filters. SSE2 is what every x86-64 processor has. */
enum class Level
{
    sse2,
    avx2
};

/** The widest level this processor runs, asked of it once. */
Level widest();

/** The level the filters run at: the widest, unless `use` has chosen a lower one. */
Level active();

/** Runs the filters at `wanted`, or at the widest this processor has when that is lower, and
    returns the level now in force. Meant for tests and comparisons, while no audio runs. */
Level use (Level wanted);

/** The filters at one level. Any order of summation; no fused multiply-adds. */
struct Kernels
{
    /** Sum of taps[k] * x[k] for k from 0 to 127. */
    double (*dot128) (const double* taps, const double* x);
    /** taps[32] * x[32] + the sum over j from 0 to 31 of taps[j] * (x[64 - j] + x[j]). */
    double (*pairs65) (const double* taps, const double* x);
    /** pairs65 (taps, x + i) into out[i] for i from 0 to n - 1. */
    void (*bands65) (const double* taps, const double* x, int n, double* out);
};

/** The kernels of the level in force. */
const Kernels& kernels();

} // namespace crestel::simd
