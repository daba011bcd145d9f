#pragma once

#include "BlockSink.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace render
{

/** A `BlockSink` run on a thread of its own: the blocks pushed are copied into a fixed ring of
    preallocated pieces and handed to the sink in order, each sample once, so the sink sees the
    stream it would have seen on the caller's thread (cut into other pieces). The ring is full at a
    few hundred kilobytes; a producer that gets ahead waits. Where no thread can be started, the
    sink runs on the caller's thread instead. */
class SinkThread
{
public:
    SinkThread (int channels, BlockSink sink);
    ~SinkThread();   // an unfinished stream is abandoned: the sink sees no more

    SinkThread (const SinkThread&) = delete;
    SinkThread& operator= (const SinkThread&) = delete;

    /** Queues the next `n` samples of each channel; false with the sink's error once it has failed. */
    bool push (const float* const* data, int n, std::string& error);

    /** This as a `BlockSink`, for a pass that pushes blocks. */
    BlockSink sink() { return [this] (const float* const* data, int n, std::string& e) { return push (data, n, e); }; }

    /** Hands on what is left and waits for the sink to take it; false with its error if it failed. */
    bool finish (std::string& error);

private:
    static constexpr int pieceSamples = 8192;
    static constexpr int pieces = 8;

    void run();
    bool publish (std::string& error);   // hands the piece being filled to the thread
    bool failedWith (std::string& error);

    int channels;
    BlockSink target;
    std::vector<float> store;                 // pieces * channels * pieceSamples
    std::vector<int> counts;                  // samples in each published piece
    std::vector<const float*> pointers;       // the sink thread's view of the piece it hands on
    int filled = 0;                           // samples in the piece being filled (index tail % pieces)

    std::mutex lock;
    std::condition_variable changed;
    long long head = 0, tail = 0;             // pieces taken by the sink, pieces published
    bool closed = false, abandoned = false, failed = false, finished = false;
    std::string failure;
    std::exception_ptr thrown;                // what the sink threw, thrown again on the caller's thread
    std::thread worker;
};

} // namespace render
