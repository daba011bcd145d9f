#pragma once

#include <functional>
#include <string>

namespace render
{

/** Receives audio a block at a time, in order: one pointer per channel and a count; false with
    `error` stops the pass. */
using BlockSink = std::function<bool (const float* const* channels, int n, std::string& error)>;

} // namespace render
