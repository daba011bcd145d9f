#pragma once

#include <atomic>

namespace bw
{

/** Meter accumulators: the audio thread lowers or raises one, and the reader takes it with an
    exchange that puts its starting value back. A compare-and-exchange, so that a value racing with
    the reader's exchange lands whole in the report being taken or in the next one; a load followed
    by a store would either drop it (the store skipped against the value just taken) or bring the
    taken value back. Lock-free and allocation-free for the audio thread. A value that is not a
    number changes nothing. */
template <typename T>
inline void lowerTo (std::atomic<T>& a, T v) noexcept
{
    T seen = a.load (std::memory_order_relaxed);
    while (v < seen && ! a.compare_exchange_weak (seen, v))
    {
    }
}

/** Raises an accumulator the reader takes by exchange; see lowerTo. */
template <typename T>
inline void raiseTo (std::atomic<T>& a, T v) noexcept
{
    T seen = a.load (std::memory_order_relaxed);
    while (v > seen && ! a.compare_exchange_weak (seen, v))
    {
    }
}

} // namespace bw
