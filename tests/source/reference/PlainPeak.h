#pragma once

// The true-peak measure as first written, one tap after another: the reference the vectorised
// measure in Source/ is held to.
#include "CrestelPeak.h"

namespace crestel::plain
{

/** Eight-times oversampled peak measure of one channel. A cleared Peak is all zero. */
struct Peak
{
    double a[512];   // base-rate ring, each sample at ai and ai + 256
    double b[32];    // twice-rate ring
    double c[32];    // four-times-rate ring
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

/** The top band of the doubled delay line dl around the sample 32 before position top. */
double topBand (const double* dl, int top);

} // namespace crestel::plain
