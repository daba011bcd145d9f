#pragma once

// What Orca said, read from its debug log. Orca 43 writes "SPEECH OUTPUT: 'text'{'established': False}",
// Orca 48 "SPEECH OUTPUT: 'text' {'established': False, 'family': {...}}" or the text alone.

#include <optional>
#include <string>

namespace testsupport
{
/** The utterance on one line of Orca's debug log, or nothing if the line is not one. The text ends
    at the first quote followed by the end of the line or, past any spaces, by the voice's settings. */
inline std::optional<std::string> orcaUtterance (const std::string& line)
{
    const std::string mark = "SPEECH OUTPUT: '";
    const auto at = line.find (mark);
    if (at == std::string::npos)
        return std::nullopt;
    const auto from = at + mark.size();
    for (auto quote = line.find ('\'', from); quote != std::string::npos; quote = line.find ('\'', quote + 1))
    {
        const auto next = line.find_first_not_of (" \t\r", quote + 1);
        if (next == std::string::npos || line[next] == '{')
            return line.substr (from, quote - from);
    }
    return std::nullopt;
}
}
