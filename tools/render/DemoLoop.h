#pragma once

#include <cstdint>
#include <vector>

namespace render
{

/** The noise source of the demo loop: a 31-bit linear congruential generator whose product is
    formed in double precision, as the browser's copy of the loop computes it. */
class LoopNoise
{
public:
    /** The next value, state / (2^30 - 1) - 1. */
    double next();

    uint32_t state = 7;   // low 31 bits of the last product
};

/** Two channels of audio. */
struct StereoLoop
{
    std::vector<float> left;    // left channel samples
    std::vector<float> right;   // right channel samples
};

/** Two bars of the built-in drum loop at `sampleRate`, scaled to a peak of 0.7.

    Both copies of the loop (this one and the page's) draw noise in one order: the kicks, the four
    snares, the half-level snare, then the hats, each in time order and sample by sample. A kick
    draws one value per sample of its first 4 ms; a hat draws one value before it starts, so its
    first sample is already a difference of two. A sound running past the loop's end carries on at
    its start. Starts and lengths are rounded to whole samples; the sum is kept in double precision
    and rounded to float once scaled. */
StereoLoop makeDrumLoop (double sampleRate);

/** The drum loop repeated to about `seconds` (whole loops, at least one). */
StereoLoop makeDemo (double sampleRate, double seconds);

} // namespace render
