#pragma once

namespace testsupport
{

/** Counts heap allocations and mutex locks made by this thread while it is alive. */
class RealtimeGuard
{
public:
    RealtimeGuard();
    ~RealtimeGuard();

    int allocations() const;
    int locks() const;
};

} // namespace testsupport
