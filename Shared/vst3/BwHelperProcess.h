#pragma once

#include <juce_core/juce_core.h>

#include <string>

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

/** One window's connection to the web view helper. The windows of this module in one process share
    a helper: the first connection starts it, each later one is a socket of its own passed to the
    running helper, and the helper is ended when the last connection closes. A helper that has died
    is replaced at the next opening. Message thread only. */
class HelperConnection
{
public:
    using Started = HelperProcess::Started;

    HelperConnection() = default;
    /** Closes as close() does. */
    ~HelperConnection();

    /** Opens a connection of this window's own to the helper `program`, starting it if none runs;
        the socket is non-blocking. */
    Started open (const juce::File& program);

    /** Closes this window's connection without waiting; the last one to close ends the helper. */
    void close();

    /** This window's end of its connection, or -1. */
    int socket() const { return fd; }
    /** The helper serving this connection while it is open, or -1. */
    int processId() const { return pid; }

    /** Helpers running for connections of this module, in this process. */
    static int helpersRunning();

private:
    int fd = -1;
    int pid = -1;
    std::string program;

    JUCE_DECLARE_NON_COPYABLE (HelperConnection)
};

} // namespace bw
