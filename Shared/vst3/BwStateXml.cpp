#include "BwStateXml.h"
#include "BwUtf8.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// JUCE's own XML reader loops for ever on a processing instruction followed by text inside an
// element, and recurses once per level of nesting; a state block comes from outside, so it is
// read here instead, to the same elements for every document it accepts.

namespace bw
{
namespace
{
    constexpr juce::uint32 xmlMagic = 0x21324356;   // "VC2!", the framework's binary XML wrapper

    bool isSpace (char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    /** The code point of the UTF-8 sequence at `p` (valid UTF-8), and its length in `length`. */
    juce::juce_wchar decode (const char* p, std::size_t& length)
    {
        const auto c = (unsigned char) p[0];
        if (c < 0x80) { length = 1; return c; }
        length = c < 0xe0 ? 2 : (c < 0xf0 ? 3 : 4);
        juce::juce_wchar v = c & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k)
            v = (v << 6) | ((unsigned char) p[k] & 0x3f);
        return v;
    }

    void appendUtf8 (std::string& out, juce::juce_wchar c)
    {
        if (c < 0x80) { out += (char) c; return; }
        char bytes[4];
        const int n = c < 0x800 ? 2 : (c < 0x10000 ? 3 : 4);
        for (int k = n - 1; k > 0; --k, c >>= 6)
            bytes[k] = (char) (0x80 | (c & 0x3f));
        bytes[0] = (char) ((0xff00 >> n) | c);
        out.append (bytes, (std::size_t) n);
    }

    /** JUCE's characters of a tag or attribute name: ASCII letters, digits and "_-:.", and letters
        and digits from U+00A0 on. */
    bool isNameChar (juce::juce_wchar c)
    {
        if (c < 0x80)
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || c == '_' || c == '-' || c == ':' || c == '.';
        return c >= 0xa0 && juce::CharacterFunctions::isLetterOrDigit (c);
    }

    class Reader
    {
    public:
        Reader (const char* text, std::size_t size) : p (text), end (text + size) {}

        ~Reader()
        {
            // What a refused document had read: elements not yet linked under their parents.
            for (auto& o : open)
                for (auto* child : o.children)
                    delete child;
        }

        Reader (const Reader&) = delete;
        Reader& operator= (const Reader&) = delete;

        std::unique_ptr<juce::XmlElement> read()
        {
            if (! skipProlog() || ! at ('<'))
                return nullptr;
            ++p;
            if (! openElement())
                return nullptr;

            while (! open.empty())
                if (! readContent())
                    return nullptr;

            return std::move (root);
        }

    private:
        struct Open
        {
            juce::XmlElement* element;
            std::string_view name;
            std::vector<juce::XmlElement*> children;   // linked in at the end tag, in one pass
        };

        bool at (char c) const { return p < end && *p == c; }
        bool startsWith (std::string_view s) const { return (std::size_t) (end - p) >= s.size() && std::memcmp (p, s.data(), s.size()) == 0; }
        void skipSpace() { while (p < end && isSpace (*p)) ++p; }

        /** Moves past the next `s`; false when there is none. */
        bool skipPast (std::string_view s)
        {
            const std::string_view rest (p, (std::size_t) (end - p));
            const auto found = rest.find (s);
            if (found == std::string_view::npos)
                return false;
            p += found + s.size();
            return true;
        }

        /** Whitespace, comments and processing instructions (the declaration among them) before the root. */
        bool skipProlog()
        {
            for (;;)
            {
                skipSpace();
                if (startsWith ("<?"))
                {
                    p += 2;
                    if (! skipPast ("?>"))
                        return false;
                }
                else if (startsWith ("<!--"))
                {
                    p += 4;
                    if (! skipPast ("-->"))
                        return false;
                }
                else
                    return ! startsWith ("<!");   // a document type, which no state carries
            }
        }

        std::string_view readName()
        {
            const char* start = p;
            while (p < end)
            {
                std::size_t length = 1;
                if (! isNameChar (decode (p, length)))
                    break;
                p += length;
            }
            return { start, (std::size_t) (p - start) };
        }

        static juce::String text (std::string_view s) { return juce::String::fromUTF8 (s.data(), (int) s.size()); }

        /** One entity reference after its "&", decoded into `out`, as JUCE reads it. */
        bool readEntity (std::string& out)
        {
            static constexpr std::pair<std::string_view, char> named[] = {
                { "amp;", '&' }, { "lt;", '<' }, { "gt;", '>' }, { "quot;", '"' }, { "apos;", '\'' },
            };
            for (const auto& [name, c] : named)
                if (startsWith (name))
                {
                    p += name.size();
                    out += c;
                    return true;
                }

            if (! at ('#'))
                return false;
            ++p;
            const bool hex = at ('x') || at ('X');
            if (hex)
                ++p;

            juce::int64 code = 0;
            int digits = 0;
            for (; p < end && *p != ';'; ++p, ++digits)
            {
                const int d = hex ? juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) *p)
                                  : (*p >= '0' && *p <= '9' ? *p - '0' : -1);
                if (d < 0 || digits >= (hex ? 8 : 12))
                    return false;
                code = code * (hex ? 16 : 10) + d;
            }
            if (digits == 0 || ! at (';'))
                return false;
            ++p;
            if (code <= 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
                return false;
            appendUtf8 (out, (juce::juce_wchar) code);
            return true;
        }

        /** The attributes and the end of a start tag whose "<" has been read. */
        bool openElement()
        {
            const auto name = readName();
            if (name.empty() || ++names > maxStateNames || (int) open.size() >= maxStateDepth)
                return false;

            auto element = std::make_unique<juce::XmlElement> (text (name));
            int attributes = 0;

            for (;;)
            {
                skipSpace();
                if (startsWith ("/>"))
                {
                    p += 2;
                    return adopt (std::move (element), name, false);
                }
                if (at ('>'))
                {
                    ++p;
                    return adopt (std::move (element), name, true);
                }

                const auto attribute = readName();
                if (attribute.empty() || ++names > maxStateNames || ++attributes > maxStateAttributes)
                    return false;
                skipSpace();
                if (! at ('='))
                    return false;
                ++p;
                skipSpace();
                if (! at ('"') && ! at ('\''))
                    return false;
                const char quote = *p++;

                std::string value;
                for (;;)
                {
                    const char* start = p;
                    while (p < end && *p != quote && *p != '&')
                        ++p;
                    value.append (start, (std::size_t) (p - start));
                    if (p == end)
                        return false;
                    if (*p++ == quote)
                        break;
                    if (! readEntity (value))
                        return false;
                }

                const juce::Identifier id (text (attribute));
                if (element->hasAttribute (id.toString()))
                    return false;   // JUCE would keep both and read the first; XML allows one
                element->setAttribute (id, text (value));
            }
        }

        /** Puts a new element under the open one (or makes it the root), and opens it when it has content. */
        bool adopt (std::unique_ptr<juce::XmlElement> element, std::string_view name, bool hasContent)
        {
            auto* e = element.get();
            if (open.empty())
                root = std::move (element);
            else
                open.back().children.push_back (element.release());

            if (hasContent)
                open.push_back ({ e, name, {} });
            return true;
        }

        /** Closes the innermost open element: its children go in, in order. */
        void close()
        {
            auto& o = open.back();
            for (auto it = o.children.rbegin(); it != o.children.rend(); ++it)
                o.element->prependChildElement (*it);
            o.children.clear();
            open.pop_back();
        }

        void flushText()
        {
            if (! textHasContent)
                pendingText.clear();
            if (pendingText.empty())
                return;
            open.back().children.push_back (juce::XmlElement::createTextElement (text (pendingText)));
            pendingText.clear();
            textHasContent = false;
        }

        /** The next piece of the innermost open element's content. Text runs on across comments,
            as JUCE reads it; whitespace alone makes no text element. */
        bool readContent()
        {
            if (p == end)
                return false;

            if (*p != '<')
            {
                if (*p == '&')
                {
                    ++p;
                    const auto before = pendingText.size();
                    if (! readEntity (pendingText))
                        return false;
                    std::size_t length = 1;
                    textHasContent = textHasContent || ! juce::CharacterFunctions::isWhitespace (decode (pendingText.data() + before, length));
                }
                else if (*p == '\r')
                {
                    ++p;
                    if (! at ('\n'))
                        pendingText += '\n';
                }
                else
                {
                    std::size_t length = 1;
                    textHasContent = textHasContent || ! juce::CharacterFunctions::isWhitespace (decode (p, length));
                    pendingText.append (p, length);
                    p += length;
                }
                return true;
            }

            if (startsWith ("<!--"))
            {
                p += 4;
                return skipPast ("-->");
            }

            flushText();

            if (startsWith ("</"))
            {
                p += 2;
                const auto name = readName();
                skipSpace();
                if (name != open.back().name || ! at ('>'))
                    return false;
                ++p;
                close();
                return true;
            }

            if (startsWith ("<![CDATA["))
            {
                p += 9;
                const char* start = p;
                if (! skipPast ("]]>"))
                    return false;
                if (++names > maxStateNames)
                    return false;
                open.back().children.push_back (juce::XmlElement::createTextElement (text ({ start, (std::size_t) (p - 3 - start) })));
                return true;
            }

            ++p;
            return openElement();   // a processing instruction or declaration here has no name: refused
        }

        const char* p;
        const char* const end;
        std::unique_ptr<juce::XmlElement> root;
        std::vector<Open> open;
        std::string pendingText;
        bool textHasContent = false;
        int names = 0;
    };
} // namespace

std::unique_ptr<juce::XmlElement> readStateXml (const char* text, std::size_t size)
{
    if (text == nullptr)
        return nullptr;
    size = (std::size_t) (std::find (text, text + size, '\0') - text);
    return Reader (text, size).read();
}

std::unique_ptr<juce::XmlElement> readStateBlock (const void* data, std::size_t size)
{
    if (data == nullptr || size <= 8)
        return nullptr;

    const auto* bytes = static_cast<const char*> (data);
    if (juce::ByteOrder::littleEndianInt (bytes) != xmlMagic)
        return nullptr;

    // Read as signed, so a stored length of 2^31 or more counts as "0 or less".
    const auto stored = (juce::int32) juce::ByteOrder::littleEndianInt (bytes + 4);
    if (stored <= 0)
        return nullptr;

    const auto length = std::min ((std::size_t) stored, size - 8);
    if (! isUtf8 (bytes + 8, length))
        return nullptr;

    return readStateXml (bytes + 8, length);
}

} // namespace bw
