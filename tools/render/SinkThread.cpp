#include "SinkThread.h"

#include <algorithm>
#include <exception>
#include <pthread.h>
#include <utility>

namespace render
{

SinkThread::SinkThread (int c, BlockSink s)
    : channels (c), target (std::move (s)),
      store ((size_t) pieces * (size_t) c * (size_t) pieceSamples), counts ((size_t) pieces, 0),
      pointers ((size_t) c)
{
    try
    {
        worker = std::thread ([this] { run(); });
    }
    catch (const std::exception&)
    {
        // No room for another thread (its stack or its state, under a tight address-space limit):
        // the sink runs on the caller's thread, as it did before it had one of its own.
        store.clear();
    }
}

SinkThread::~SinkThread()
{
    {
        std::lock_guard<std::mutex> g (lock);
        abandoned = true;
    }
    changed.notify_all();
    if (worker.joinable())
        worker.join();
}

bool SinkThread::failedWith (std::string& error)
{
    if (thrown)
        std::rethrow_exception (std::exchange (thrown, nullptr));
    error = failure;
    return false;
}

bool SinkThread::publish (std::string& error)
{
    std::unique_lock<std::mutex> g (lock);
    counts[(size_t) (tail % pieces)] = filled;
    ++tail;
    filled = 0;
    changed.notify_all();
    // The next piece to fill must be free of the sink.
    changed.wait (g, [this] { return failed || tail - head < pieces; });
    return failed ? failedWith (error) : true;
}

bool SinkThread::push (const float* const* data, int n, std::string& error)
{
    if (! worker.joinable())
        return target (data, n, error);
    {
        std::lock_guard<std::mutex> g (lock);
        if (failed)
            return failedWith (error);
    }
    for (int i = 0; i < n;)
    {
        const int m = std::min (n - i, pieceSamples - filled);
        float* piece = store.data() + (size_t) (tail % pieces) * (size_t) channels * (size_t) pieceSamples;
        for (int c = 0; c < channels; ++c)
            std::copy (data[c] + i, data[c] + i + m, piece + (size_t) c * pieceSamples + (size_t) filled);
        filled += m;
        i += m;
        if (filled == pieceSamples && ! publish (error))
            return false;
    }
    return true;
}

bool SinkThread::finish (std::string& error)
{
    if (finished || ! worker.joinable())
        return true;
    if (filled > 0 && ! publish (error))
        return false;
    {
        std::unique_lock<std::mutex> g (lock);
        closed = true;
        changed.notify_all();
        changed.wait (g, [this] { return failed || head == tail; });
        if (failed)
            return failedWith (error);
    }
    finished = true;
    return true;
}

void SinkThread::run()
{
    // Nothing here may throw past the loop: an exception leaving a thread ends the program. The
    // thread's first allocation is the one most likely to fail (glibc gives a new thread an arena
    // of its own), so everything it needs was allocated by the caller, and whatever the sink throws
    // is carried back to the caller's thread.
    pthread_setname_np (pthread_self(), "crestel-sink");
    for (;;)
    {
        std::unique_lock<std::mutex> g (lock);
        changed.wait (g, [this] { return abandoned || head < tail || closed; });
        if (abandoned || head == tail)
            return;
        const int n = counts[(size_t) (head % pieces)];
        g.unlock();

        const float* piece = store.data() + (size_t) (head % pieces) * (size_t) channels * (size_t) pieceSamples;
        for (int c = 0; c < channels; ++c)
            pointers[(size_t) c] = piece + (size_t) c * pieceSamples;
        std::string error;
        bool ok = false;
        std::exception_ptr caught;
        try
        {
            ok = target (pointers.data(), n, error);
        }
        catch (...)
        {
            caught = std::current_exception();
        }

        g.lock();
        ++head;
        if (! ok)
        {
            failed = true;
            failure.swap (error);
            thrown = caught;
        }
        changed.notify_all();
        if (failed)
            return;
    }
}

} // namespace render
