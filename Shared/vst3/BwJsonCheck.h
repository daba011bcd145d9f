#pragma once

// Whether JSON text from the other side of the pipe may be handed to a JSON reader: JUCE's reads
// nested values by recursion and overflows on some numbers, so text is checked here first, in one
// pass without recursion. Standard library only: the helper program includes it too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace bw::pipe
{

/** How deeply objects and arrays may nest in one message. */
inline constexpr int maxJsonDepth = 64;
/** How many values one message may hold. */
inline constexpr std::size_t maxJsonValues = 100000;
/** How many object members one message may hold (each name goes through JUCE's string pool). */
inline constexpr std::size_t maxJsonMembers = 10000;

/** True when `text` (up to its first 0 byte) is one JSON object or array as JUCE's reader reads
    it, within the limits above, with no number that reader would overflow on: an integer part
    beyond 64 bits, an exponent of ten or more significant digits, or a minus sign without a digit
    after it. JUCE's dialect is allowed (strings in single quotes, a comma before a closing bracket,
    leading zeros, space after a minus sign); what follows the outer value is not read, as JUCE does
    not read it. */
inline bool isReadableJson (std::string_view text)
{
    const char* p = text.data();
    const char* const end = p + std::min (text.size(), text.find ('\0'));

    const auto skipSpace = [&]
    {
        while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
            ++p;
    };
    const auto isDigit = [] (char c) { return c >= '0' && c <= '9'; };

    // Moves past a string whose opening quote `p` is at; false when it is not closed.
    const auto skipString = [&]
    {
        const char quote = *p++;
        while (p < end && *p != quote)
            p += (*p == '\\' && end - p > 1) ? 2 : 1;
        if (p == end)
            return false;
        ++p;
        return true;
    };

    const auto readNumber = [&]
    {
        if (*p == '-')
        {
            ++p;
            skipSpace();
        }
        if (p == end || ! isDigit (*p))
            return false;

        std::int64_t value = 0;
        for (; p < end && isDigit (*p); ++p)
        {
            const auto d = *p - '0';
            if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10)
                return false;
            value = value * 10 + d;
        }
        if (p < end && *p == '.')
            for (++p; p < end && isDigit (*p); ++p) {}
        if (p < end && (*p == 'e' || *p == 'E'))
        {
            ++p;
            if (p < end && (*p == '+' || *p == '-'))
                ++p;
            if (p == end || ! isDigit (*p))
                return false;
            int significant = 0;
            for (; p < end && isDigit (*p); ++p)
                if (significant > 0 || *p != '0')
                    if (++significant >= 10)
                        return false;
        }
        return true;
    };

    const auto readWord = [&] (std::string_view word)
    {
        if ((std::size_t) (end - p) < word.size() || std::string_view (p, word.size()) != word)
            return false;
        p += word.size();
        return true;
    };

    std::vector<char> open;   // '{' or '[' for each container not yet closed
    std::size_t values = 0, members = 0;

    skipSpace();
    if (p == end || (*p != '{' && *p != '['))
        return false;

    // Each turn reads what may come next in the innermost container: its end, or (for an object)
    // a name and colon, then a value.
    bool first = true;
    open.push_back (*p++);

    while (! open.empty())
    {
        skipSpace();
        if (p == end)
            return false;

        const char closer = open.back() == '{' ? '}' : ']';
        if (*p == closer)
        {
            ++p;
            open.pop_back();
            first = false;
        }
        else
        {
            if (! first)
            {
                // After a value: a comma, then the container's end or its next value.
                if (*p != ',')
                    return false;
                ++p;
                skipSpace();
                if (p < end && *p == closer)
                    continue;
            }

            if (open.back() == '{')
            {
                if (p == end || *p != '"' || end - p < 2 || p[1] == '"' || ! skipString() || ++members > maxJsonMembers)
                    return false;   // JUCE refuses an empty name
                skipSpace();
                if (p == end || *p != ':')
                    return false;
                ++p;
                skipSpace();
            }

            if (p == end || ++values > maxJsonValues)
                return false;

            first = false;
            const char c = *p;
            if (c == '{' || c == '[')
            {
                if ((int) open.size() >= maxJsonDepth)
                    return false;
                open.push_back (c);
                ++p;
                first = true;
                continue;
            }

            const bool read = (c == '"' || c == '\'') ? skipString()
                            : (c == '-' || isDigit (c)) ? readNumber()
                            : readWord ("true") || readWord ("false") || readWord ("null");
            if (! read)
                return false;
        }
    }
    return true;
}

} // namespace bw::pipe
