// The UTF-8 check that stands between outside bytes (state blocks, the helper's frames) and JUCE's
// text readers, held to RFC 3629's table of well-formed sequences.

#include "BwUtf8.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST (Utf8, AcceptsWellFormedTextAndRefusesEveryIllFormedKind)
{
    struct Case
    {
        const char* what;
        std::string bytes;
        bool ok;
    };
    const Case cases[] {
        { "empty", "", true },
        { "ASCII", "gain 6 dB", true },
        { "two bytes, U+00E9", "\xc3\xa9", true },
        { "three bytes, U+2212", "\xe2\x88\x92", true },
        { "the lowest three-byte form, U+0800", "\xe0\xa0\x80", true },
        { "just below the surrogates, U+D7FF", "\xed\x9f\xbf", true },
        { "four bytes, U+1F600", "\xf0\x9f\x98\x80", true },
        { "the highest, U+10FFFF", "\xf4\x8f\xbf\xbf", true },
        { "text after a 0 byte is not read", std::string ("ok\0\xff", 4), true },
        { "a lone continuation byte", "a\x80", false },
        { "a lead byte followed by ASCII", "s0\xe8s", false },
        { "a lead byte followed by a 0 byte", std::string ("\xe8\0\0", 3), false },
        { "cut short at the end", "\xe2\x88", false },
        { "an overlong two-byte form (C0)", "\xc0\x80", false },
        { "an overlong two-byte form (C1)", "\xc1\xbf", false },
        { "an overlong three-byte form", "\xe0\x80\x80", false },
        { "an overlong four-byte form", "\xf0\x80\x80\x80", false },
        { "a surrogate, U+D800", "\xed\xa0\x80", false },
        { "above U+10FFFF", "\xf4\x90\x80\x80", false },
        { "a lead byte F5", "\xf5\x80\x80\x80", false },
        { "FF", "\xff", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (bw::isUtf8 (c.bytes.data(), c.bytes.size()), c.ok) << c.what;
}

TEST (Utf8, ReadsNoFurtherThanItsSize)
{
    // A three-byte lead as the last byte given: the bytes after it are not the text's.
    const char bytes[] = { 'a', '\xe2', '\x88', '\x92' };
    EXPECT_FALSE (bw::isUtf8 (bytes, 2));
    EXPECT_TRUE (bw::isUtf8 (bytes, 4));
}

} // namespace
