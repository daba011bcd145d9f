#pragma once

#include <cstdint>

// A module beside the plug-in's code that uses Highway's shared library and its global dispatch.
namespace neighbour
{
/** The target its dispatched code runs at, as Highway's dispatch chooses it now. */
std::int64_t target();
/** The targets it was compiled for. */
std::int64_t compiled();
/** Forces Highway's shared choice to the targets t (0: what the processor runs again). */
void holdTo (std::int64_t t);
/** What Highway's shared library says this processor runs (its own detection). */
std::int64_t supported();
} // namespace neighbour
