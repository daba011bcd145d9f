// The renderer's hand-over of blocks to a measuring thread: every sample once and in order, a
// bounded ring however far the producer gets ahead, and a sink's failure reaching the producer.
#include "SinkThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <numeric>

namespace
{
using render::SinkThread;

/** Pushes `sizes` blocks of a stereo ramp (left k, right -k); returns the samples pushed. */
int64_t pushRamp (SinkThread& t, const std::vector<int>& sizes, std::atomic<int64_t>* pushed = nullptr)
{
    int64_t at = 0;
    for (const int n : sizes)
    {
        std::vector<float> l ((size_t) n), r ((size_t) n);
        for (int i = 0; i < n; ++i)
            l[(size_t) i] = (float) (at + i), r[(size_t) i] = -(float) (at + i);
        const float* data[] = { l.data(), r.data() };
        if (pushed != nullptr)
            *pushed = at + n;
        std::string error;
        EXPECT_TRUE (t.push (data, n, error)) << error;
        at += n;
    }
    return at;
}

TEST (RenderSinkThread, HandsOnEverySampleOnceAndInOrderOnItsOwnThread)
{
    const std::vector<std::vector<int>> cases = {
        {},
        { 1 },
        { 8192 },
        { 8191, 1, 8193 },
        { 37, 0, 512, 20000, 3, 65536, 170 },
    };
    for (const auto& sizes : cases)
    {
        SCOPED_TRACE (::testing::PrintToString (sizes));
        int64_t seen = 0;
        bool inOrder = true, elsewhere = true;
        const auto caller = std::this_thread::get_id();
        {
            SinkThread t (2, [&] (const float* const* data, int n, std::string&)
            {
                elsewhere = elsewhere && std::this_thread::get_id() != caller;
                for (int i = 0; i < n; ++i)
                    inOrder = inOrder && data[0][i] == (float) (seen + i) && data[1][i] == -(float) (seen + i);
                seen += n;
                return true;
            });
            const auto total = pushRamp (t, sizes);
            std::string error;
            ASSERT_TRUE (t.finish (error)) << error;
            EXPECT_EQ (seen, total);   // finish waited for all of it
        }
        EXPECT_TRUE (inOrder);
        EXPECT_TRUE (elsewhere);
    }
}

TEST (RenderSinkThread, AProducerFarAheadOfASlowSinkIsHeldToTheRing)
{
    // The sink records how far the producer had got each time it is called: never more than the
    // ring (eight pieces of 8192) and the block being pushed ahead of what it has taken.
    std::atomic<int64_t> pushed { 0 };
    int64_t taken = 0, furthest = 0;
    SinkThread t (2, [&] (const float* const*, int n, std::string&)
    {
        std::this_thread::sleep_for (std::chrono::microseconds (200));
        furthest = std::max (furthest, pushed.load() - taken);
        taken += n;
        return true;
    });
    const std::vector<int> sizes (400, 4096);   // 1.6 M samples, 200 pieces
    pushRamp (t, sizes, &pushed);
    std::string error;
    ASSERT_TRUE (t.finish (error)) << error;
    EXPECT_EQ (taken, 400 * 4096);
    EXPECT_LE (furthest, 9 * 8192 + 4096);
}

TEST (RenderSinkThread, ASinkThatFailsStopsTheProducerWithItsError)
{
    int calls = 0;
    SinkThread t (2, [&] (const float* const*, int, std::string& e)
    {
        if (++calls < 3)
            return true;
        e = "out.wav: no room left on the disk";
        return false;
    });
    std::string error;
    bool refused = false;
    for (int k = 0; k < 100 && ! refused; ++k)
    {
        const std::vector<float> l (8192), r (8192);
        const float* data[] = { l.data(), r.data() };
        refused = ! t.push (data, 8192, error);
    }
    ASSERT_TRUE (refused);
    EXPECT_EQ (error, "out.wav: no room left on the disk");
    error.clear();
    EXPECT_FALSE (t.finish (error));
    EXPECT_EQ (error, "out.wav: no room left on the disk");
    EXPECT_EQ (calls, 3);   // nothing more after the failure
}

TEST (RenderSinkThread, WhatTheSinkThrowsIsThrownToTheProducer)
{
    SinkThread t (1, [] (const float* const*, int, std::string&) -> bool { throw std::bad_alloc(); });
    const std::vector<float> mono (100);
    const float* data[] = { mono.data() };
    std::string error;
    ASSERT_TRUE (t.push (data, 100, error));   // still in the piece being filled
    EXPECT_THROW (t.finish (error), std::bad_alloc);
}

TEST (RenderSinkThread, AnAbandonedStreamEndsWithoutFinishing)
{
    // A pass that fails part way drops its sink thread unfinished: the sink sees a prefix in order.
    int64_t seen = 0;
    bool inOrder = true;
    {
        SinkThread t (2, [&] (const float* const* data, int n, std::string&)
        {
            for (int i = 0; i < n; ++i)
                inOrder = inOrder && data[0][i] == (float) (seen + i);
            seen += n;
            return true;
        });
        pushRamp (t, std::vector<int> (50, 3000));
    }
    EXPECT_TRUE (inOrder);
    EXPECT_LE (seen, 50 * 3000);
}
} // namespace
