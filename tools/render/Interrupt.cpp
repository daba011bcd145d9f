#include "Interrupt.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace render
{
namespace
{
    /** One file the handler may remove: a fixed buffer, since a handler may not allocate. */
    struct Slot
    {
        std::atomic<bool> claimed { false };   // a writer owns the slot
        std::atomic<bool> live { false };      // `path` is complete and to be removed on a signal
        char path[PATH_MAX] {};
    };

    constexpr int slots = 256;   // far more than files written at once (64 jobs, each a temporary and a plot)
    Slot table[slots];

    void onSignal (int sig)
    {
        for (auto& s : table)
            if (s.live.load (std::memory_order_acquire))
                ::unlink (s.path);
        std::signal (sig, SIG_DFL);
        std::raise (sig);
    }
}

void removeUnfinishedFilesOnSignals()
{
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset (&action.sa_mask);
    for (const int sig : { SIGINT, SIGTERM, SIGHUP })
        sigaddset (&action.sa_mask, sig);   // one handler at a time
    for (const int sig : { SIGINT, SIGTERM, SIGHUP })
        sigaction (sig, &action, nullptr);
}

UnfinishedFile::UnfinishedFile (const juce::File& file)
{
    const auto path = file.getFullPathName();
    if (path.getNumBytesAsUTF8() >= PATH_MAX)
        return;
    for (int k = 0; k < slots; ++k)
    {
        bool expected = false;
        if (table[k].claimed.compare_exchange_strong (expected, true))
        {
            std::strcpy (table[k].path, path.toRawUTF8());
            table[k].live.store (true, std::memory_order_release);
            slot = k;
            return;
        }
    }
}

UnfinishedFile::~UnfinishedFile()
{
    if (slot < 0)
        return;
    table[slot].live.store (false, std::memory_order_release);
    table[slot].claimed.store (false, std::memory_order_release);
}

} // namespace render
