#pragma once

#include <juce_core/juce_core.h>

namespace bw
{

/** The web view's helper program as a process: started on one end of a socket pair (its fd 3),
    ended without waiting. The one owner of the helper's process id and the plug-in's end of the
    socket; the message thread uses it. */
class HelperProcess
{
public:
    enum class Started { yes, missing, noSocket, notStarted };

    HelperProcess() = default;
    /** Ends the process as end() does. */
    ~HelperProcess();

    /** Starts `program --fd 3` with the signals at their defaults; the socket is non-blocking. */
    Started start (const juce::File& program);

    /** Closes the socket and asks the process to end (SIGTERM). Never waits: the process is reaped
        later from the message thread, and killed if it is still there a little later. */
    void end();

    /** The plug-in's end of the socket, or -1. */
    int socket() const { return fd; }
    /** The process id while it runs, or -1. */
    int processId() const { return pid; }

    /** Helpers that were ended and have not been reaped yet (every window's, in this process). */
    static int unreaped();

private:
    int fd = -1;
    int pid = -1;

    JUCE_DECLARE_NON_COPYABLE (HelperProcess)
};

} // namespace bw
