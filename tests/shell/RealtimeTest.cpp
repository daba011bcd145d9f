#include "BwOversampler.h"
#include "RealtimeGuard.h"
#include "TestDescription.h"
#include "TestHost.h"

#include <gtest/gtest.h>

#include <random>

using namespace testsupport;

namespace
{

/** A frame engine that does real work per sample (a clipper at four times the rate) and
    changes its delay with a setting, so the frame's fades run too. */
class BusyFrame : public bw::fx::Processor
{
public:
    BusyFrame()
    {
        paramCount = 3;
        outIndex = -1;
        bypassIndex = 2;
    }

protected:
    int latencyFor() override { return params[1] > 500.0f ? 300 : 100; }
    void reset() override { left.reset(); right.reset(); }
    void run (double* l, double* r, int n) override
    {
        const double drive = std::pow (10.0, params[0] / 20.0);
        for (int i = 0; i < n; ++i)
        {
            l[i] = left.step (l[i] * drive, [] (double v, int) { return std::tanh (v); });
            r[i] = right.step (r[i] * drive, [] (double v, int) { return std::tanh (v); });
        }
    }
    void extra (juce::DynamicObject& out) override { out.setProperty ("busy", true); }

private:
    bw::fx::Oversampler left, right;
};

TEST (Realtime, ProcessBlockNeitherAllocatesNorLocks)
{
    auto c = gainDescription (std::make_shared<Calls>());
    c.makeEngine = [] { return std::make_unique<BusyFrame>(); };
    ScopedDescription scope (c);
    bw::ShellProcessor p;

    FakePlayHead head;
    head.position = juce::AudioPlayHead::PositionInfo();
    head.position->setBpm (128.0);
    head.position->setPpqPosition (0.0);
    head.position->setIsPlaying (true);
    p.setPlayHead (&head);
    p.prepareToPlay (48000.0, 1024);

    std::mt19937 rng (99);
    std::uniform_int_distribution<int> size (0, 1024);
    std::uniform_real_distribution<float> sample (-2.0f, 2.0f);
    juce::AudioBuffer<float> b (2, 1024);
    juce::MidiBuffer midi;
    int allocations = 0, locks = 0;

    for (int block = 0; block < 2000; ++block)
    {
        const int n = block % 50 == 0 ? 1024 : size (rng);
        b.setSize (2, n, false, false, true);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                b.setSample (ch, i, sample (rng));

        // Parameter moves from the host between blocks, as automation would make them.
        if (block % 97 == 0)
            setPlain (p, "freq", block % 2 == 0 ? 100.0f : 1000.0f);
        if (block % 331 == 0)
            setPlain (p, "bypass", block % 2 == 0 ? 1.0f : 0.0f);
        if (block % 13 == 0)
            setPlain (p, "gain", (float) (block % 24) - 6.0f);

        RealtimeGuard guard;
        p.processBlock (b, midi);
        allocations += guard.allocations();
        locks += guard.locks();
    }

    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (locks, 0);

    // The counters do see allocations and locks when they happen.
    RealtimeGuard guard;
    std::vector<int> v (100);
    juce::CriticalSection cs;
    { const juce::ScopedLock l (cs); }
    EXPECT_GE (guard.allocations(), 1);
    EXPECT_GE (guard.locks(), 1);
    p.setPlayHead (nullptr);
}

} // namespace
