#pragma once

// The processes a test started, found by parent and name in /proc.

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport
{

/** The children of `parent` whose program name (as /proc shows it, cut to 15 characters) is `name`. */
inline std::vector<pid_t> childrenNamed (pid_t parent, const std::string& name)
{
    std::vector<pid_t> found;
    std::unique_ptr<DIR, int (*) (DIR*)> proc (::opendir ("/proc"), ::closedir);
    while (proc != nullptr)
    {
        const dirent* entry = ::readdir (proc.get());
        if (entry == nullptr)
            break;
        const pid_t pid = static_cast<pid_t> (std::atoi (entry->d_name));
        std::ifstream stat ("/proc/" + std::string (entry->d_name) + "/stat");
        std::string line;
        if (pid <= 0 || ! std::getline (stat, line))
            continue;

        // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read from the last ')'.
        const auto open = line.find ('('), close = line.rfind (')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream rest (line.substr (close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        // A zombie has ended already: it is no process of the test's any more.
        if (ppid == parent && state != "Z" && line.substr (open + 1, close - open - 1) == name.substr (0, 15))
            found.push_back (pid);
    }
    return found;
}

/** Kills (SIGKILL) every child of `parent` named `name`, as a crash or the system's out-of-memory
    killer would end it; how many there were. */
inline size_t killChildrenNamed (pid_t parent, const std::string& name)
{
    const auto found = childrenNamed (parent, name);
    for (const auto pid : found)
        ::kill (pid, SIGKILL);
    return found.size();
}

} // namespace testsupport
