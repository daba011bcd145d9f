#pragma once

#include <cstddef>

namespace bw
{
/** True when `size` bytes (or those before the first 0 byte) are UTF-8 as RFC 3629 defines it:
    every lead byte followed by its continuation bytes, no overlong form, no surrogate, nothing above
    U+10FFFF. JUCE's own check does not hold every reader to that (JUCE 8's lets a lead byte take any
    bytes after it), and JUCE's readers run past the end of text that breaks it. */
inline bool isUtf8 (const char* text, std::size_t size) noexcept
{
    const auto* s = reinterpret_cast<const unsigned char*> (text);
    for (std::size_t i = 0; i < size && s[i] != 0;)
    {
        const unsigned char c = s[i];
        std::size_t extra = 0;
        unsigned char lo = 0x80, hi = 0xbf;   // the second byte's range, narrower for some leads
        if (c < 0x80)
        {
            ++i;
            continue;
        }
        if (c >= 0xc2 && c <= 0xdf)
            extra = 1;
        else if (c >= 0xe0 && c <= 0xef)
        {
            extra = 2;
            if (c == 0xe0) lo = 0xa0;        // overlong below U+0800
            else if (c == 0xed) hi = 0x9f;   // the surrogates
        }
        else if (c >= 0xf0 && c <= 0xf4)
        {
            extra = 3;
            if (c == 0xf0) lo = 0x90;        // overlong below U+10000
            else if (c == 0xf4) hi = 0x8f;   // above U+10FFFF
        }
        else
            return false;   // a continuation byte without its lead, an overlong lead, or 0xf5 and up

        if (size - i <= extra)
            return false;
        for (std::size_t k = 1; k <= extra; ++k)
        {
            const unsigned char b = s[i + k];
            if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf))
                return false;
        }
        i += extra + 1;
    }
    return true;
}
} // namespace bw
