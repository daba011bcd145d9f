#pragma once

#include <atomic>

namespace bw
{

/** Meter accumulators: the audio thread lowers or raises one, and the reader takes it with an
    exchange that puts its starting value back. A compare-and-exchange, so that a value racing with
    the exchange lands in the report being taken or in the next one, and a taken value never comes
    back: a load followed by a store writes from a stale reading, and can put back a value the
    reader has just taken, or overwrite a stronger one written in between. Lock-free and
    allocation-free for the audio thread. A value that is not a number changes nothing. Atomic is a
    std::atomic, or a test's stand-in with the same operations. */
template <typename Atomic>
inline void lowerTo (Atomic& a, typename Atomic::value_type v) noexcept
{
    auto seen = a.load (std::memory_order_relaxed);
    while (v < seen && ! a.compare_exchange_weak (seen, v))
    {
    }
}

/** Raises an accumulator the reader takes by exchange; see lowerTo. */
template <typename Atomic>
inline void raiseTo (Atomic& a, typename Atomic::value_type v) noexcept
{
    auto seen = a.load (std::memory_order_relaxed);
    while (v > seen && ! a.compare_exchange_weak (seen, v))
    {
    }
}

} // namespace bw
