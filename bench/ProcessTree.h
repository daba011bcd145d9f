#pragma once

// What the window benchmarks share: the message loop pumped for a while or until something
// holds, and the processes under a process, read from /proc.

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>

namespace benchsupport
{

/** Runs the message loop for ms milliseconds. */
inline void pumpFor (int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    while (juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
}

/** Runs the message loop until done() holds or ms milliseconds have passed; returns done(). */
inline bool pumpUntil (const std::function<bool()>& done, int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    while (! done() && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    return done();
}

/** The parent of a process, or -1 if it has gone. */
inline int parentOf (int pid)
{
    std::ifstream in ("/proc/" + std::to_string (pid) + "/stat");
    std::string text ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind (')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest (text.substr (close + 2));
    std::string state;
    int ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

/** root and every process under it. */
inline std::vector<int> processTree (int root)
{
    std::vector<int> all { root };
    for (bool grew = true; grew;)
    {
        grew = false;
        if (auto* dir = ::opendir ("/proc"))
        {
            while (auto* e = ::readdir (dir))
            {
                const int pid = std::atoi (e->d_name);
                if (pid <= 0 || std::find (all.begin(), all.end(), pid) != all.end())
                    continue;
                if (std::find (all.begin(), all.end(), parentOf (pid)) != all.end())
                {
                    all.push_back (pid);
                    grew = true;
                }
            }
            ::closedir (dir);
        }
    }
    return all;
}

/** A process's command name. */
inline std::string commandOf (int pid)
{
    std::ifstream in ("/proc/" + std::to_string (pid) + "/comm");
    std::string name;
    std::getline (in, name);
    return name;
}

} // namespace benchsupport
