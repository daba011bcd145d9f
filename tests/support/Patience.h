#pragma once

// How long a test waits for something that must happen. Long enough that only a hang misses it,
// on a machine whose every core is busy and under the sanitizers: a test waits for a condition,
// never for a time, and says how fast things were as a figure, not as a check.

namespace testsupport
{
/** A wait for something that must happen: longer than this, it never will. */
inline constexpr int hangMs = 60000;
}
