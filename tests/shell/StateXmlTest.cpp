// The state block's XML reader: the same elements as JUCE's reader for every document a state
// holds, and nothing for the rest, whatever their depth or size.

#include "BwStateXml.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

std::unique_ptr<juce::XmlElement> read (const std::string& xml)
{
    return bw::readStateXml (xml.data(), xml.size());
}

// Builds a block in the layout JUCE's copyXmlToBinary uses: the marker number, the text's length,
// then the text, both numbers low byte first. The length is a separate argument so that a test can
// store one that disagrees with the text.
juce::MemoryBlock wrap (const std::string& xml, int storedLength)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    out.writeInt (0x21324356);
    out.writeInt (storedLength);
    out.write (xml.data(), xml.size());
    return block;
}

/** The same element, attribute order and text as JUCE's reader gives. */
void expectAsJuceReads (const std::string& xml)
{
    SCOPED_TRACE (xml.substr (0, 300));
    const auto ours = read (xml);
    const auto juces = juce::parseXML (juce::String::fromUTF8 (xml.data(), (int) xml.size()));
    // A document JUCE refuses would leave nothing to compare with. ASSERT returns from this helper
    // only, so the caller's loop goes on to its next document.
    ASSERT_NE (juces, nullptr) << "JUCE refused it: not a case for this table";
    ASSERT_NE (ours, nullptr);
    // The false keeps attribute order significant: a="1" b="2" and b="2" a="1" count as different.
    EXPECT_TRUE (ours->isEquivalentTo (juces.get(), false));
    EXPECT_EQ (ours->toString(), juces->toString());
}

/** Every character JUCE's writer escapes or passes, in attribute values and text. */
juce::String everyKindOfCharacter()
{
    juce::String s;
    for (juce::juce_wchar c = 1; c < 0x300; ++c)
        s << juce::String::charToString (c);
    // Adds characters of three and four bytes, and text that already looks escaped: the literal
    // &amp; must come back as those five characters, not as a single &.
    s << juce::String::fromUTF8 ("\xe2\x82\xac \xf0\x9f\x8e\x9a \xef\xbf\xbd \"quoted\" 'single' <tag> & &amp;");
    return s;
}

TEST (StateXml, ReadsWhatJucesWriterWritesAsJuceDoes)
{
    juce::XmlElement root ("BWPLUGIN");
    root.setAttribute ("ui", everyKindOfCharacter());
    root.setAttribute ("winScale", 1.25);
    root.setAttribute ("eng", "k=3;\nline two\r\n\ttabbed");
    for (const char* id : { "gain", "ceiling", "bypass" })
    {
        auto* param = root.createNewChildElement ("PARAM");
        param->setAttribute ("id", id);
        param->setAttribute ("value", -12.5);
    }
    auto* nested = root.createNewChildElement ("VIEW");
    nested->createNewChildElement ("PANE")->setAttribute ("base64:blob", "3.AAAA");
    auto* withText = root.createNewChildElement ("NOTE");
    withText->addTextElement ("  some text " + everyKindOfCharacter() + "\n");

    // On one line as the state block is written today, and indented with line breaks and wrapped
    // attributes as JUCE's default format writes it.
    for (const auto& format : { juce::XmlElement::TextFormat().singleLine(),
                                juce::XmlElement::TextFormat(),
                                juce::XmlElement::TextFormat().withoutHeader(),
                                juce::XmlElement::TextFormat().singleLine().withoutHeader() })
    {
        auto f = format;
        f.lineWrapLength = 40;
        expectAsJuceReads (root.toString (f).toStdString());
        expectAsJuceReads (root.toString (format).toStdString());
    }
}

// The table holds no expected results: whatever JUCE's reader makes of a row is the expectation,
// including which white space between elements it keeps. Rows therefore have to be documents JUCE
// accepts and returns from.
TEST (StateXml, ReadsWellFormedDocumentsAsJuceDoes)
{
    // In the row of character references, &#65; gives A, &#x42; and &#X43; give B and C with
    // either case of the x, and the zero-padded forms of ten decimal and seven hex digits give D
    // and E.
    const char* const documents[] = {
        "<BWPLUGIN/>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><BWPLUGIN ui=\"a\"/>",
        "  \r\n<?xml version='1.0'?>\n<!-- saved by an older version -->\n<?other x?>\n<BWPLUGIN ui='single &quot;quotes&quot;'/>",
        "<BWPLUGIN a = \"1\"\tb\n=\n'2'><PARAM id=\"gain\" value=\"3\" /></BWPLUGIN  >",
        "<BWPLUGIN>text<PARAM id=\"g\"/>more text</BWPLUGIN>",
        "<BWPLUGIN> \n\t <PARAM id=\"g\"/> \r\n </BWPLUGIN>",
        "<BWPLUGIN>a<!-- in the middle -->b<!--x-->  <!--y--> c</BWPLUGIN>",
        "<BWPLUGIN>  <!-- before -->  x</BWPLUGIN>",
        "<BWPLUGIN>one\r\ntwo\rthree\n</BWPLUGIN>",
        "<BWPLUGIN>x<![CDATA[<not> &an; element]]>y<![CDATA[]]></BWPLUGIN>",
        "<BWPLUGIN> <![CDATA[  ]]> </BWPLUGIN>",
        "<BWPLUGIN ui=\"&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#X43;&#x1F39A;&#0000000068;&#x0000045;\"/>",
        "<BWPLUGIN ui=\"raw < and > in a value\" eng=\"line\nbreak\r\nkept\"/>",
        "<BWPLUGIN>&#32;&#9;</BWPLUGIN>",
        "<BWPLUGIN>&#65;</BWPLUGIN>",
        "<a:b.c-d_1 x:y=\"1\"><_2/></a:b.c-d_1>",
        "<BWPLUGIN>\xc3\xa9t\xc3\xa9 <P v=\"\xe2\x82\xac\"/></BWPLUGIN>",
        "<BWPLUGIN/>trailing text and <unclosed> and <?x?> are not read",
        "<A><B><C><D><E/></D></C></B></A>",
    };
    for (const char* d : documents)
        expectAsJuceReads (d);
}

// Refused: JUCE's reader hangs or recurses on some, gives something else on others, and no state
// holds any of them.
TEST (StateXml, RefusesWhatIsNotAWellFormedState)
{
    // Each row must give null, not a partly built tree. Three references lie just outside the
    // valid characters: 0, the surrogate D800, and 110000, one past the last code point.
    // &#x000000041; would be A by value and is refused for its nine digits alone.
    const char* const documents[] = {
        "",
        "   ",
        "not xml",
        "<BW><?x?>b",                           // JUCE's reader never returned on these two
        "<BW>a<?x?>b</BW>",
        "<BW><?x?><C/></BW>",                   // an instruction inside the element
        "<!DOCTYPE BW [<!ENTITY e \"x\">]><BW>&e;</BW>",
        "<BW>&unknown;</BW>",
        "<BW a=\"&unknown;\"/>",
        "<BW a=\"&amp\"/>",
        "<BW a=\"&#;\"/>",
        "<BW a=\"&#0;\"/>",
        "<BW a=\"&#xD800;\"/>",
        "<BW a=\"&#x110000;\"/>",
        "<BW a=\"&#x000000041;\"/>",            // more digits than JUCE reads
        "<BW a=\"&#1234567890123;\"/>",
        "<BW a=\"&#12a;\"/>",
        "<BW a=\"&AMP;\"/>",
        "<BW>",
        "<BW><C></BW>",
        "<BW></C>",
        "<BW></>",
        "<BW a=\"1\" a=\"2\"/>",
        "<BW a/>",
        "<BW a=1/>",
        "<BW a=\"1/>",
        "<BW <!-- c --> a=\"1\"/>",
        "< BW/>",
        "<BW>< C/></BW>",
        "<BW><!-- open</BW>",
        "<BW><![CDATA[open</BW>",
        "<?xml version=\"1.0\"",
        "<!-- open",
        "text before<BW/>",
        "\xef\xbb\xbf<BW/>",                    // a byte order mark: JUCE's reader finds no element either
    };
    for (const char* d : documents)
        EXPECT_EQ (read (d), nullptr) << d;
}

TEST (StateXml, DepthIsLimited)
{
    const auto nested = [] (int depth, bool closed)
    {
        std::string s;
        for (int i = 0; i < depth; ++i)
            s += "<E a=\"1\">";
        if (closed)
            for (int i = 0; i < depth; ++i)
                s += "</E>";
        return s;
    };

    // The root counts as the first level, so this document of exactly maxStateDepth elements is
    // the deepest one accepted.
    const auto deepest = read (nested (bw::maxStateDepth, true));
    ASSERT_NE (deepest, nullptr);
    int depth = 0;
    for (auto* e = deepest.get(); e != nullptr; e = e->getFirstChildElement())
        ++depth;
    EXPECT_EQ (depth, bw::maxStateDepth);
    expectAsJuceReads (nested (bw::maxStateDepth, true));

    EXPECT_EQ (read (nested (bw::maxStateDepth + 1, true)), nullptr);
    EXPECT_EQ (read (nested (40000, true)), nullptr);       // JUCE's reader overflowed the stack here
    // Unclosed text would be refused at any depth; what matters here is that a million start tags
    // come back as null and do not exhaust the stack.
    EXPECT_EQ (read (nested (1000000, false)), nullptr);
}

TEST (StateXml, NamesAreLimited)
{
    // The root and (limit - 1) / 2 children with one attribute each: every name within the limit.
    const auto document = [] (int children)
    {
        std::string s = "<BWPLUGIN>";
        for (int i = 0; i < children; ++i)
            s += "<P i=\"" + std::to_string (i) + "\"/>";
        return s + "</BWPLUGIN>";
    };
    // The root takes one name and each child two, P and i, and repeated names count again. With a
    // limit of 11, for example, most is 5 and uses 1 + 2 * 5 = 11 names; a sixth child would make
    // 13.
    const int most = (bw::maxStateNames - 1) / 2;
    const auto full = read (document (most));
    ASSERT_NE (full, nullptr);
    EXPECT_EQ (full->getNumChildElements(), most);
    EXPECT_EQ (full->getChildElement (most - 1)->getStringAttribute ("i"), juce::String (most - 1));
    EXPECT_EQ (read (document (most + 1)), nullptr);

    std::string attributes = "<BWPLUGIN";
    // The <= gives one attribute more than the limit. The names a0, a1 and so on all differ, so
    // the rule against duplicates cannot be what refuses the element.
    for (int i = 0; i <= bw::maxStateAttributes; ++i)
        attributes += " a" + std::to_string (i) + "=\"\"";
    EXPECT_EQ (read (attributes + "/>"), nullptr);
}

TEST (StateXml, LongValuesAndTextReadWhole)
{
    const std::string value (8u << 20, 'v');
    const auto xml = read ("<BWPLUGIN eng=\"" + value + "\">" + value + "&amp;</BWPLUGIN>");
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("eng").length(), (int) value.size());
    EXPECT_EQ (xml->getAllSubText().length(), (int) value.size() + 1);
}

TEST (StateXml, TextEndsAtItsSizeOrItsFirstZeroByte)
{
    // The size of 20 covers 11 bytes of element, the zero, and 8 bytes that must not be read.
    // Without it the constructor would stop at the zero.
    const std::string withZero ("<BWPLUGIN/>\0<other/>", 20);
    EXPECT_NE (bw::readStateXml (withZero.data(), withZero.size()), nullptr);
    const std::string cut ("<BWPLUGIN a=\"1\"/>");
    // Two bytes fewer leave out the />, yet it still lies in the buffer right after the given
    // size. A reader that ran past its size would accept this.
    EXPECT_EQ (bw::readStateXml (cut.data(), cut.size() - 2), nullptr);
    EXPECT_EQ (bw::readStateXml ("<B\0/>", 5), nullptr);
    EXPECT_EQ (bw::readStateXml (nullptr, 10), nullptr);
}

TEST (StateXml, ReadsTheBinaryWrapper)
{
    const std::string xml = "<?xml version=\"1.0\"?><BWPLUGIN ui=\"x\"/>";

    const auto whole = wrap (xml, (int) xml.size());
    const auto read = bw::readStateBlock (whole.getData(), whole.getSize());
    ASSERT_NE (read, nullptr);
    EXPECT_EQ (read->getStringAttribute ("ui"), "x");

    const auto longer = wrap (xml, (int) xml.size() + 1000);   // cut to the bytes there are
    EXPECT_NE (bw::readStateBlock (longer.getData(), longer.getSize()), nullptr);

    // Three bytes fewer drop the closing quote and the />, so the ui value is left open.
    const auto shorter = wrap (xml, (int) xml.size() - 3);     // the stored length cuts the text
    EXPECT_EQ (bw::readStateBlock (shorter.getData(), shorter.getSize()), nullptr);

    // The stored length is signed. A negative one must not turn into a huge unsigned size, which
    // would then be cut to the bytes there are and accepted like the longer one above.
    for (int stored : { 0, -1, std::numeric_limits<int>::min() })
    {
        const auto b = wrap (xml, stored);
        EXPECT_EQ (bw::readStateBlock (b.getData(), b.getSize()), nullptr) << stored;
    }

    auto wrongMagic = whole;
    // Byte 3 is the marker's highest, since the number is written low byte first. Changing a copy
    // leaves whole intact for the checks below.
    static_cast<char*> (wrongMagic.getData())[3] = '?';
    EXPECT_EQ (bw::readStateBlock (wrongMagic.getData(), wrongMagic.getSize()), nullptr);
    EXPECT_EQ (bw::readStateBlock (whole.getData(), 8), nullptr);
    EXPECT_EQ (bw::readStateBlock (nullptr, 100), nullptr);

    // The text is 18 bytes long and its stored length is right, so the byte FF, which UTF-8 never
    // uses, is the only reason to refuse it.
    const auto notUtf8 = wrap ("<BWPLUGIN ui=\"\xff\"/>", 18);
    EXPECT_EQ (bw::readStateBlock (notUtf8.getData(), notUtf8.getSize()), nullptr);
}

} // namespace

// Blocks saved by earlier versions, kept with the fuzz corpus: read as JUCE's reader read them.
TEST (StateXml, ReadsEarlierVersionsBlocksAsJuceDoes)
{
    const juce::File folder (juce::String (BW_SOURCE_DIR) + "/tests/fuzz/corpus/fuzz_state");
    for (const char* name : { "default.bin", "driven.bin", "bypassed-match.bin" })
    {
        juce::MemoryBlock block;
        // A missing file stops the test, so a moved folder cannot pass as nothing to compare.
        ASSERT_TRUE (folder.getChildFile (name).loadFileAsData (block)) << name;
        const auto ours = bw::readStateBlock (block.getData(), block.getSize());
        const auto juces = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
        ASSERT_NE (juces, nullptr) << name;
        ASSERT_NE (ours, nullptr) << name;
        EXPECT_EQ (ours->toString(), juces->toString()) << name;
    }
}
