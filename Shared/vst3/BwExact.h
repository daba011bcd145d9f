#pragma once

namespace bw
{
/** True when a and b are the same number (false for NaN, as ==). For the places where an exact
    comparison is the point: a value that was set or copied, not computed, or a difference that is
    zero only when nothing moves. JUCE 8's warning flags (-Wfloat-equal) ask for this to be said. */
template <typename T>
constexpr bool exactlyEqual (T a, T b) noexcept
{
#if defined(__GNUC__) || defined(__clang__)
 #pragma GCC diagnostic push
 #pragma GCC diagnostic ignored "-Wfloat-equal"
#endif
    return a == b;
#if defined(__GNUC__) || defined(__clang__)
 #pragma GCC diagnostic pop
#endif
}
} // namespace bw
