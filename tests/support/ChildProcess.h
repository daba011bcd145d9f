#pragma once

// Starting and waiting on child processes, for tests that start programs of their own.

#include <chrono>
#include <optional>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport
{

/** fork() for a child that must end with this process, even when a test crashes before it can
    end the child: the child is sent `signal` when this process ends, and ends at once when this
    process has already ended. */
inline pid_t forkTiedToParent (int signal)
{
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::prctl (PR_SET_PDEATHSIG, signal);
        if (::getppid() != parent)
            ::_exit (1);
    }
    return pid;
}

/** The wait status of child `pid` once it has ended, or nothing when it is still running after
    `timeout` or there is no child (`pid` not above 0). A child that ended is reaped and `pid` set
    to -1. */
inline std::optional<int> waitForChild (pid_t& pid, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (pid > 0)
    {
        int status = 0;
        if (::waitpid (pid, &status, WNOHANG) == pid)
        {
            pid = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() > end)
            return std::nullopt;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    return std::nullopt;
}

} // namespace testsupport
