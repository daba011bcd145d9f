#pragma once

#include <cstdint>

namespace crestel::simd
{

/** The Highway targets this processor and its operating system run, as Highway's target bits,
    found by the plug-in itself from the processor's own report (CPUID and XCR0 on x86, the
    kernel's hardware capabilities on ARM). Highway's shared library is never asked: its answer
    lives in state every user of that library in the process shares, and loading it runs
    instructions some processors lack. Targets this code does not know are left out. */
std::int64_t processorTargets();

/** Every target processorTargets can report on this architecture. */
std::int64_t knownTargets();

} // namespace crestel::simd
