#pragma once

#include <juce_core/juce_core.h>

namespace render
{

/** On Ctrl-C, SIGTERM or SIGHUP, removes every unfinished file still marked and ends the program
    as the signal would have. Called once at start. */
void removeUnfinishedFilesOnSignals();

/** Marks a file being written, so an interrupted run removes it; the mark goes with the object. */
class UnfinishedFile
{
public:
    explicit UnfinishedFile (const juce::File& file);
    ~UnfinishedFile();

    UnfinishedFile (const UnfinishedFile&) = delete;
    UnfinishedFile& operator= (const UnfinishedFile&) = delete;

private:
    int slot = -1;   // its place in the table the signal handler reads, or -1 when the table was full
};

} // namespace render
