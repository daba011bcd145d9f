#include "BwAccumulate.h"
#include "BwExact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// The meter accumulators under a race: writer threads lower (or raise) one accumulator as fast as
// they can while this thread takes it with exchanges, as the editor takes the audio thread's
// meters. Every value must land in a report that could hold it: in the one being taken while it
// was written, or the next (none lost), and no report may hold a value that an earlier report had
// already taken (none brought back).
//
// Each writer counts the writes it has started and finished; the reader notes how many each had
// finished before its exchange and started after it. Write i of a writer can land only in reports
// from the first taken after it started to the first taken after it finished. The races are rare
// in time, so the same cases are then stepped through one at a time (SteppedRace).

namespace
{

struct Case
{
    const char* name;
    bool lower;     // lowerTo, else raiseTo
    float start;    // what the reader puts back
    int writers;
};

std::string caseName (const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// Bounds the fences the checks rely on: in the writers, a write lies between its two counts.
struct Writer
{
    std::vector<float> values;
    std::atomic<int> started { 0 }, done { 0 };
};

struct Report
{
    std::vector<int> doneBefore, startedAfter;   // per writer
    float value;
};

class Accumulators : public testing::TestWithParam<Case>
{
};

TEST_P (Accumulators, KeepEveryValue)
{
    const Case c = GetParam();
    constexpr int writesEach = 400000;

    // Distinct values in (0, 1), shuffled from a fixed seed and dealt out to the writers.
    const int total = writesEach * c.writers;
    std::vector<int> order ((size_t) total);
    std::iota (order.begin(), order.end(), 0);
    std::shuffle (order.begin(), order.end(), std::mt19937 (2024));
    std::vector<Writer> writers ((size_t) c.writers);
    std::unordered_map<float, std::pair<int, int>> origin;   // value: writer, index
    for (int w = 0; w < c.writers; ++w)
        for (int i = 0; i < writesEach; ++i)
        {
            const float v = (float) (order[(size_t) (w * writesEach + i)] + 1) / (float) (total + 2);
            writers[(size_t) w].values.push_back (v);
            origin[v] = { w, i };
        }
    ASSERT_EQ (origin.size(), (size_t) total) << "values must be distinct";

    std::atomic<float> acc { c.start };
    std::atomic<int> running { c.writers };
    std::vector<std::thread> threads;
    for (auto& w : writers)
        threads.emplace_back ([&acc, &running, &w, lower = c.lower] {
            for (int i = 0; i < (int) w.values.size(); ++i)
            {
                w.started.store (i + 1);
                std::atomic_thread_fence (std::memory_order_seq_cst);
                if (lower)
                    bw::lowerTo (acc, w.values[(size_t) i]);
                else
                    bw::raiseTo (acc, w.values[(size_t) i]);
                std::atomic_thread_fence (std::memory_order_seq_cst);
                w.done.store (i + 1);
            }
            --running;
        });

    std::vector<Report> reports;
    reports.reserve (1 << 22);
    const auto take = [&] {
        Report r;
        for (auto& w : writers)
            r.doneBefore.push_back (w.done.load());
        r.value = acc.exchange (c.start);
        for (auto& w : writers)
            r.startedAfter.push_back (w.started.load());
        reports.push_back (std::move (r));
    };
    while (running.load() > 0)
        take();
    for (auto& t : threads)
        t.join();
    take();   // everything finished: the last report takes what is left

    const auto atLeastAsStrong = [&c] (float report, float written) {
        return c.lower ? report <= written : report >= written;
    };

    // None lost: write i can land from the first report taken after it started to the first
    // taken after it finished; one of them holds it or a stronger value.
    int lost = 0;
    std::string firstLost;
    for (int w = 0; w < c.writers; ++w)
    {
        size_t from = 0, to = 0;
        for (int i = 0; i < writesEach; ++i)
        {
            while (reports[from].startedAfter[(size_t) w] < i + 1)
                ++from;
            while (reports[to].doneBefore[(size_t) w] < i + 1)
                ++to;
            const float v = writers[(size_t) w].values[(size_t) i];
            bool held = false;
            for (size_t k = from; k <= to && ! held; ++k)
                held = atLeastAsStrong (reports[k].value, v);
            if (! held && lost++ == 0)
                firstLost = "writer " + std::to_string (w) + ", write " + std::to_string (i) + " (" + std::to_string (v) + ")";
        }
    }
    EXPECT_EQ (lost, 0) << "values lost, the first: " << firstLost;

    // None brought back: a report's value was written after the previous exchange began.
    int stale = 0;
    std::string firstStale;
    for (size_t k = 0; k < reports.size(); ++k)
    {
        if (bw::exactlyEqual (reports[k].value, c.start))
            continue;
        const auto found = origin.find (reports[k].value);
        ASSERT_NE (found, origin.end()) << "report " << k << " holds " << reports[k].value << ", never written";
        const auto [w, i] = found->second;
        const int finishedBefore = k == 0 ? 0 : reports[k - 1].doneBefore[(size_t) w];
        if ((i < finishedBefore || i >= reports[k].startedAfter[(size_t) w]) && stale++ == 0)
            firstStale = "report " + std::to_string (k) + " holds write " + std::to_string (i) + " of writer " + std::to_string (w);
    }
    EXPECT_EQ (stale, 0) << "values taken twice or out of their time, the first: " << firstStale;

    RecordProperty ("reports", (int) reports.size());
}

// The same races stepped through one at a time: an atomic that lets the test act right after the
// accumulator's first load, where the other thread of a real race would.
struct SteppedAtomic
{
    using value_type = float;

    std::atomic<float> a;
    std::function<void()> afterFirstLoad;
    int loads = 0;

    float load (std::memory_order order = std::memory_order_seq_cst)
    {
        const float v = a.load (order);
        if (loads++ == 0 && afterFirstLoad)
            afterFirstLoad();
        return v;
    }
    void store (float v, std::memory_order order = std::memory_order_seq_cst) { a.store (v, order); }
    bool compare_exchange_weak (float& expected, float desired) { return a.compare_exchange_weak (expected, desired); }
    bool compare_exchange_strong (float& expected, float desired) { return a.compare_exchange_strong (expected, desired); }
    float exchange (float v) { return a.exchange (v); }
};

struct Step
{
    const char* name;
    bool lower;
    float before;      // the accumulator's value, not yet taken
    float written;     // what the audio thread writes
    bool readerTakes;  // in between: the reader takes, else another writer writes
    float between;     // the other writer's value
    float taken;       // what the reader's exchange got (readerTakes)
    float next;        // what the next report takes
};

class SteppedRace : public testing::TestWithParam<Step>
{
};

TEST_P (SteppedRace, LandsWhereItShould)
{
    const Step c = GetParam();
    const float start = c.lower ? 1.0f : 0.0f;
    SteppedAtomic acc;
    acc.a.store (c.before);
    float taken = -1.0f;
    acc.afterFirstLoad = [&] {
        if (c.readerTakes)
            taken = acc.exchange (start);
        else if (c.lower)
            bw::lowerTo (acc, c.between);
        else
            bw::raiseTo (acc, c.between);
    };

    if (c.lower)
        bw::lowerTo (acc, c.written);
    else
        bw::raiseTo (acc, c.written);

    if (c.readerTakes)
    {
        EXPECT_EQ (taken, c.taken);
    }
    EXPECT_EQ (acc.exchange (start), c.next);
}

std::string stepName (const testing::TestParamInfo<Step>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P (Concurrency, SteppedRace,
    testing::Values (
        // The reader takes a stronger value than the one being written: the report has it, and
        // the taken value must not come back in the next.
        Step { "lower_taken_stronger", true, 0.3f, 0.5f, true, 0.0f, 0.3f, 1.0f },
        Step { "raise_taken_stronger", false, 0.9f, 0.2f, true, 0.0f, 0.9f, 0.0f },
        // The reader takes a weaker value: the value being written goes to the next report.
        Step { "lower_taken_weaker", true, 0.3f, 0.2f, true, 0.0f, 0.3f, 0.2f },
        Step { "raise_taken_weaker", false, 0.4f, 0.7f, true, 0.0f, 0.4f, 0.7f },
        // Another writer writes a stronger value in between: it must not be overwritten.
        Step { "lower_other_writer", true, 1.0f, 0.5f, false, 0.3f, 0.0f, 0.3f },
        Step { "raise_other_writer", false, 0.0f, 0.5f, false, 0.8f, 0.0f, 0.8f }),
    stepName);

INSTANTIATE_TEST_SUITE_P (Concurrency, Accumulators,
                          testing::Values (Case { "lower_one_writer", true, 1.0f, 1 },
                                           Case { "raise_one_writer", false, 0.0f, 1 },
                                           Case { "lower_two_writers", true, 1.0f, 2 },
                                           Case { "raise_two_writers", false, 0.0f, 2 }),
                          caseName);

} // namespace
