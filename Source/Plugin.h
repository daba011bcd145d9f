#pragma once

#include "BwConfig.h"
#include "BwLite.h"

namespace crestel
{

/** The Lite's table: the full limiter's defaults with Transparent, automatic release and
    true-peak mode fixed, and the Lite's gain, ceiling and bypass linked in. */
bw::Lite liteTable();

/** The product's engine factory: the full limiter behind the Lite's three settings. */
std::unique_ptr<bw::Engine> makeLiteEngine();

} // namespace crestel
