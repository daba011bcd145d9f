#include "BwShell.h"
#include "RealtimeGuard.h"

#include <gtest/gtest.h>

#include <random>

namespace
{

// The whole product on the audio path: shell, Lite wrapper, frame, limiter with true peak,
// meters and loudness. Nothing allocates or locks, whatever the block sizes and moves.
TEST (ProductRealtime, ProcessBlockNeitherAllocatesNorLocks)
{
    bw::ShellProcessor p;
    p.prepareToPlay (44100.0, 1024);

    std::mt19937 rng (5);
    std::uniform_int_distribution<int> size (0, 1024);
    std::uniform_real_distribution<float> sample (-1.5f, 1.5f);
    juce::AudioBuffer<float> b (2, 1024);
    juce::MidiBuffer midi;
    int allocations = 0, locks = 0;

    for (int block = 0; block < 1500; ++block)
    {
        const int n = block % 40 == 0 ? 1024 : size (rng);
        b.setSize (2, n, false, false, true);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                b.setSample (ch, i, sample (rng) * (block % 100 < 50 ? 1.0f : 0.01f));

        if (block % 17 == 0)
            p.state.getParameter ("gain")->setValueNotifyingHost ((float) (block % 5) / 4.0f);
        if (block % 29 == 0)
            p.state.getParameter ("ceiling")->setValueNotifyingHost ((float) (block % 3) / 2.0f);
        if (block % 301 == 0)
            p.state.getParameter ("bypass")->setValueNotifyingHost (block % 2 == 0 ? 1.0f : 0.0f);

        testsupport::RealtimeGuard guard;
        p.processBlock (b, midi);
        allocations += guard.allocations();
        locks += guard.locks();
    }

    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (locks, 0);
}

} // namespace
