#pragma once

#include <mutex>
#include <string>

namespace render
{

/** A one-line progress bar on stderr, drawn only when stderr is a terminal. */
class ProgressBar
{
public:
    /** Draws nothing at all when `enabled` is false. */
    explicit ProgressBar (bool enabled);

    /** Shows `label` with `fraction` (0 to 1) done; safe from any thread. */
    void show (const std::string& label, double fraction);

    /** Clears the line so other text can follow. */
    void clear();

    /** True when stderr is a terminal. */
    static bool stderrIsTerminal();

private:
    bool enabled;      // stderr is a terminal and the user did not ask for quiet
    bool drawn = false;// a bar is on the line now
    int lastPercent = -1;
    std::string lastLabel; // the stage shown, so a new stage at the same percentage is drawn
    std::mutex lock;   // workers of a batch report from their own threads
};

} // namespace render
