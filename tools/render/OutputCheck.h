#pragma once

#include "Job.h"

#include <string>
#include <vector>

namespace render
{

/** True when `a` and `b` name one file: the same device and inode, or the same path once resolved
    (for a name that does not exist yet). */
bool sameFile (const std::string& a, const std::string& b);

/** Every way the run's outputs (audio and plots) would overwrite one of its inputs or each other,
    one line each; empty when none would. Checked before anything is read or written. */
std::vector<std::string> outputClashes (const std::vector<Job>& jobs);

} // namespace render
