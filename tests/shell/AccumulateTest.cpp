#include "BwAccumulate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
// from the first taken after it started to the first taken after it finished.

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
        if (reports[k].value == c.start)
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

INSTANTIATE_TEST_SUITE_P (Concurrency, Accumulators,
                          testing::Values (Case { "lower_one_writer", true, 1.0f, 1 },
                                           Case { "raise_one_writer", false, 0.0f, 1 },
                                           Case { "lower_two_writers", true, 1.0f, 2 },
                                           Case { "raise_two_writers", false, 0.0f, 2 }),
                          caseName);

} // namespace
