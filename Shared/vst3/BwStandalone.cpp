#include "BwStandalone.h"
#include "BwShell.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace bw
{

namespace
{
    int signalPipe[2] = { -1, -1 };   // written by the signal handler, read on the message thread

    // All a signal handler may do safely: one write to a pipe the message loop watches.
    extern "C" void onQuitSignal (int)
    {
        const int saved = errno;
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write (signalPipe[1], &byte, 1);
        errno = saved;
    }
}

void quitOnSignals()
{
   #if JUCE_LINUX || JUCE_BSD
    if (! juce::JUCEApplicationBase::isStandaloneApp() || signalPipe[0] >= 0)
        return;
    if (::pipe2 (signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        signalPipe[0] = signalPipe[1] = -1;
        return;
    }

    // The wrapper's own quit request saves the plug-in's state, then quits through the message
    // loop, whose shutdown writes the settings file: what the close button does.
    juce::LinuxEventLoop::registerFdCallback (signalPipe[0], [] (int fd)
    {
        char bytes[64];
        while (::read (fd, bytes, sizeof (bytes)) > 0)
        {
        }
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    });

    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction (SIGTERM, &action, nullptr);
    ::sigaction (SIGINT, &action, nullptr);
   #endif
}

StandaloneSettings standaloneSettings()
{
    StandaloneSettings s;
    s.applicationName = productName;
    s.applicationVersion = productVersion;
    s.moreThanOneInstanceAllowed = true;

    s.storage.applicationName = productName;
    s.storage.filenameSuffix = ".settings";
    s.storage.osxLibrarySubFolder = "Application Support";
   #if JUCE_LINUX || JUCE_BSD
    // On Linux an empty folder would mean a hidden folder of its own in the home directory;
    // settings belong with every other application's, under ~/.config.
    s.storage.folderName = "~/.config";
   #else
    s.storage.folderName = "";
   #endif
    return s;
}

} // namespace bw
