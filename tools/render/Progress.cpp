#include "Progress.h"

#include <cstdio>
#include <unistd.h>

namespace render
{

ProgressBar::ProgressBar (bool on) : enabled (on) {}

bool ProgressBar::stderrIsTerminal()
{
    return isatty (STDERR_FILENO) == 1;
}

void ProgressBar::show (const std::string& label, double fraction)
{
    if (! enabled)
        return;

    const std::lock_guard<std::mutex> guard (lock);
    const int percent = (int) (fraction * 100.0);
    if (percent == lastPercent && label == lastLabel && drawn)
        return;
    lastPercent = percent;
    lastLabel = label;

    constexpr int width = 30;
    const int filled = percent * width / 100;
    std::string bar ((size_t) filled, '#');
    bar.resize ((size_t) width, '.');
    std::string name = label.size() > 40 ? "..." + label.substr (label.size() - 37) : label;
    std::fprintf (stderr, "\r\033[K%s [%s] %3d%%", name.c_str(), bar.c_str(), percent);
    std::fflush (stderr);
    drawn = true;
}

void ProgressBar::clear()
{
    if (! enabled)
        return;

    const std::lock_guard<std::mutex> guard (lock);
    if (drawn)
    {
        std::fputs ("\r\033[K", stderr);
        std::fflush (stderr);
        drawn = false;
    }
}

} // namespace render
