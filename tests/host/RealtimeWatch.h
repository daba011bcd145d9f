#pragma once

#include <string>
#include <vector>

namespace host
{

/** One heap allocation or mutex lock seen by a RealtimeWatch, with the calls that led to it. */
struct RealtimeEvent
{
    static constexpr int maxFrames = 24;

    bool lock = false;           // a mutex lock; otherwise a heap allocation
    int depth = 0;
    void* frames[maxFrames] {};
};

/** Counts every heap allocation (malloc and its family, so also operator new inside a loaded
    plug-in) and every mutex lock made by this thread while it lives, keeping the call stacks of
    the first few. The test host's executable defines the allocation functions itself, so a
    plug-in loaded into it binds to them. One watch at a time. */
class RealtimeWatch
{
public:
    RealtimeWatch();
    ~RealtimeWatch();

    /** Allocations seen so far. */
    int allocations() const;

    /** Mutex locks seen so far. */
    int locks() const;

    /** The events whose stacks were kept (at most a few hundred), in order. */
    std::vector<RealtimeEvent> events() const;
};

/** One stack frame in words: the function (demangled) and the file of the binary holding it. */
struct Frame
{
    std::string function;
    std::string object;
};

/** Names the frames of each event; runs addr2line, so call it after the watch has ended. */
std::vector<std::vector<Frame>> describe (const std::vector<RealtimeEvent>& events);

/** True when a frame belongs to the product's own code (the shell, the frame or the limiter),
    as opposed to the framework's plug-in wrapper or host around it. */
bool isProductFrame (const Frame& frame);

/** The event as text, one frame a line, for a failure message. */
std::string toText (const RealtimeEvent& event, const std::vector<Frame>& frames);

} // namespace host
