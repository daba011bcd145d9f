#pragma once

// A private X server for tests that open windows: Xvfb picks a free display itself (-displayfd),
// so tests running side by side never collide, and it ends with this object or this process.

#include "ChildProcess.h"

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>


namespace testsupport
{

class Xvfb
{
public:
    Xvfb() = default;
    Xvfb (const Xvfb&) = delete;
    Xvfb& operator= (const Xvfb&) = delete;
    ~Xvfb() { stop(); }

    /** Starts the server and points DISPLAY at it; false with `error` set when that fails. */
    bool start (std::string& error, const char* screen = "1600x1000x24")
    {
        int fds[2];
        if (::pipe2 (fds, O_CLOEXEC) != 0)
            return error = "no pipe", false;

        // The server writes its display number to its descriptor 3: the write end, moved clear of 3 first.
        const int writeEnd = ::fcntl (fds[1], F_DUPFD_CLOEXEC, 10);
        ::close (fds[1]);
        fds[1] = writeEnd;

        // Forked rather than spawned so the server can be told to end with this process, even
        // when a test crashes and never reaches stop().
        pid = forkTiedToParent (SIGTERM);
        if (pid == 0)
        {
            ::dup2 (fds[1], 3);
            const char* argv[] = { "Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", nullptr };
            ::execvp ("Xvfb", const_cast<char**> (argv));
            ::_exit (127);
        }
        ::close (fds[1]);

        if (pid < 0)
        {
            ::close (fds[0]);
            return error = "Xvfb could not be started", false;
        }

        std::string number;
        pollfd p { fds[0], POLLIN, 0 };
        while (::poll (&p, 1, 15000) > 0)
        {
            char c;
            if (::read (fds[0], &c, 1) != 1 || c == '\n')
                break;
            number.push_back (c);
        }
        ::close (fds[0]);

        if (number.empty())
        {
            stop();
            return error = "Xvfb did not start (is the xvfb package installed? `make deps` installs it)", false;
        }

        display = ":" + number;
        ::setenv ("DISPLAY", display.c_str(), 1);
        return true;
    }

    void stop()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            int st = 0;
            ::waitpid (pid, &st, 0);
            pid = -1;
        }
    }

    std::string display;

private:
    pid_t pid = -1;
};

} // namespace testsupport
