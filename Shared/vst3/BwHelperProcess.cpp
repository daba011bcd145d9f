#include "BwHelperProcess.h"
#include "BwWebPipe.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bw
{

namespace
{

// How long an ended helper may take to leave on its own before it is killed. It normally leaves at
// once (its socket closed, SIGTERM); this only bounds a helper stuck in a call.
constexpr juce::uint32 killAfterMs = 2000;
constexpr int reapEveryMs = 50;

/** Collects ended helpers: a non-blocking waitpid from a message-thread timer, SIGKILL for one that
    stays too long, so no window close waits and no zombie stays behind. Needs no SIGCHLD handler,
    which belongs to the host. */
class Reaper : public juce::DeletedAtShutdown,
               private juce::Timer
{
public:
    ~Reaper() override
    {
        // JUCE is shutting down: nothing will call again, so what is left is killed and reaped now.
        for (auto& c : children)
        {
            if (! reap (c.pid))
            {
                ::kill (c.pid, SIGKILL);
                while (::waitpid (c.pid, nullptr, 0) < 0 && errno == EINTR) {}
            }
        }
        clearSingletonInstance();
    }

    void add (int pid)
    {
        children.push_back ({ pid, juce::Time::getMillisecondCounter() + killAfterMs, false });
        sweep();
        if (! children.empty() && ! isTimerRunning())
            startTimer (reapEveryMs);
    }

    int count() const { return (int) children.size(); }

    JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL (Reaper)

private:
    struct Child
    {
        int pid;
        juce::uint32 killAt;
        bool killed;
    };

    /** True when the process is gone: reaped now, or not ours to wait for any more (a host that
        ignores SIGCHLD has the system reap its children). */
    static bool reap (int pid)
    {
        for (;;)
        {
            const auto r = ::waitpid (pid, nullptr, WNOHANG);
            if (r == pid)
                return true;
            if (r < 0 && errno == EINTR)
                continue;
            return r < 0;
        }
    }

    void sweep()
    {
        const auto now = juce::Time::getMillisecondCounter();
        for (auto it = children.begin(); it != children.end();)
        {
            if (reap (it->pid))
            {
                it = children.erase (it);
                continue;
            }
            if (! it->killed && (juce::int32) (now - it->killAt) >= 0)
            {
                ::kill (it->pid, SIGKILL);
                it->killed = true;
            }
            ++it;
        }
    }

    void timerCallback() override
    {
        sweep();
        if (children.empty())
            stopTimer();
    }

    std::vector<Child> children;
};

JUCE_IMPLEMENT_SINGLETON (Reaper)

} // namespace

HelperProcess::~HelperProcess()
{
    end();
}

HelperProcess::Started HelperProcess::start (const juce::File& program)
{
    end();

    if (! program.existsAsFile())
        return Started::missing;

    int sv[2];
    if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return Started::noSocket;

    // The child's end becomes its descriptor 3; a copy above that keeps dup2 from being a no-op.
    const int childEnd = ::fcntl (sv[1], F_DUPFD_CLOEXEC, 10);
    ::close (sv[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init (&actions);
    posix_spawnattr_init (&attr);
    if (childEnd >= 0)
        posix_spawn_file_actions_adddup2 (&actions, childEnd, 3);

    // Hosts block or catch signals of their own; the helper starts with the defaults.
    sigset_t none, all;
    sigemptyset (&none);
    sigfillset (&all);
    posix_spawnattr_setsigmask (&attr, &none);
    posix_spawnattr_setsigdefault (&attr, &all);
    posix_spawnattr_setflags (&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const auto path = program.getFullPathName().toStdString();
    char fdArg[] = "--fd";
    char fdValue[] = "3";
    char* argv[] = { const_cast<char*> (path.c_str()), fdArg, fdValue, nullptr };

    pid_t child = -1;
    const int rc = childEnd >= 0 ? ::posix_spawn (&child, path.c_str(), &actions, &attr, argv, environ) : EBADF;

    posix_spawn_file_actions_destroy (&actions);
    posix_spawnattr_destroy (&attr);
    if (childEnd >= 0)
        ::close (childEnd);

    if (rc != 0)
    {
        ::close (sv[0]);
        return Started::notStarted;
    }

    pid = child;
    fd = sv[0];
    ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) | O_NONBLOCK);
    return Started::yes;
}

void HelperProcess::end()
{
    if (fd >= 0)
    {
        ::close (fd);   // the helper ends when its connection closes
        fd = -1;
    }

    if (pid > 0)
    {
        ::kill (pid, SIGTERM);
        Reaper::getInstance()->add (pid);
        pid = -1;
    }
}

int HelperProcess::unreaped()
{
    auto* r = Reaper::getInstanceWithoutCreating();
    return r != nullptr ? r->count() : 0;
}

//==============================================================================
namespace
{

/** A helper shared by this module's windows: its process and how many connections it serves. */
struct SharedHelper
{
    HelperProcess process;
    int connections = 0;
};

/** The running helpers, by program (tests may run another program beside the real one). */
std::map<std::string, SharedHelper>& sharedHelpers()
{
    // Never destroyed: the last window has ended its helper long before the module unloads, and
    // no destructor may reach the reaper after JUCE has shut down.
    static auto* helpers = new std::map<std::string, SharedHelper>();
    return *helpers;
}

/** Passes `fd` to the helper on its first connection, with the frame that tells it what it is;
    false when the helper is gone or cannot take it now. */
bool passConnection (int control, int fd)
{
    std::string frame;
    pipe::encode (frame, R"({"t":"attach"})");

    iovec part { frame.data(), frame.size() };
    alignas (cmsghdr) char space[CMSG_SPACE (sizeof (int))] = {};
    msghdr m {};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = space;
    m.msg_controllen = sizeof (space);
    auto* h = CMSG_FIRSTHDR (&m);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN (sizeof (int));
    std::memcpy (CMSG_DATA (h), &fd, sizeof (int));

    for (;;)
    {
        const auto n = ::sendmsg (control, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        return n == (ssize_t) frame.size();
    }
}

} // namespace

HelperConnection::~HelperConnection()
{
    close();
}

HelperConnection::Started HelperConnection::open (const juce::File& helperProgram)
{
    close();

    auto& helpers = sharedHelpers();
    const auto key = helperProgram.getFullPathName().toStdString();

    // A running helper is asked first; one that has gone (or cannot take the connection) is let go
    // and a new one started, once.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        auto it = helpers.find (key);
        if (it == helpers.end())
        {
            it = helpers.try_emplace (key).first;
            const auto started = it->second.process.start (helperProgram);
            if (started != Started::yes)
            {
                helpers.erase (it);
                return started;
            }
        }

        auto& shared = it->second;
        int sv[2];
        if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        {
            if (shared.connections == 0)
                helpers.erase (it);
            return Started::noSocket;
        }

        const bool passed = passConnection (shared.process.socket(), sv[1]);
        ::close (sv[1]);   // the helper holds its own copy now
        if (! passed)
        {
            ::close (sv[0]);
            helpers.erase (it);   // ends that helper; its windows have heard it go, or will
            continue;
        }

        fd = sv[0];
        ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) | O_NONBLOCK);
        pid = shared.process.processId();
        program = key;
        ++shared.connections;
        return Started::yes;
    }
    return Started::notStarted;
}

void HelperConnection::close()
{
    if (fd >= 0)
    {
        ::close (fd);   // the helper lets this window's page go when its connection closes
        fd = -1;
    }

    if (pid > 0)
    {
        auto& helpers = sharedHelpers();
        const auto it = helpers.find (program);
        // A connection to a helper that has since been replaced counts no more.
        if (it != helpers.end() && it->second.process.processId() == pid && --it->second.connections <= 0)
            helpers.erase (it);   // ends the helper
        pid = -1;
    }
    program.clear();
}

int HelperConnection::helpersRunning()
{
    return (int) sharedHelpers().size();
}

} // namespace bw
