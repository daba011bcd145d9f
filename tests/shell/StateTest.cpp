#include "TestDescription.h"
#include "TestHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace testsupport;

namespace
{

class StateTest : public testing::Test
{
protected:

    std::unique_ptr<bw::ShellProcessor> make()
    {
        ScopedDescription scope (gainDescription (calls));
        return std::make_unique<bw::ShellProcessor>();
    }

    static juce::MemoryBlock save (bw::ShellProcessor& p)
    {
        juce::MemoryBlock block;
        p.getStateInformation (block);
        return block;
    }

    static void setFace (bw::ShellProcessor& p, const juce::String& text)
    {
        const juce::ScopedLock lock (p.faceLock);
        p.faceText = text;
    }

    static juce::String face (bw::ShellProcessor& p)
    {
        const juce::ScopedLock lock (p.faceLock);
        return p.faceText;
    }

    /** Wraps XML text the way the framework does. */
    static juce::MemoryBlock wrap (const juce::String& xml)
    {
        juce::MemoryBlock block;
        juce::MemoryOutputStream out (block, false);
        out.writeInt (0x21324356);
        out.writeInt ((int) xml.getNumBytesAsUTF8());
        out << xml;
        out.writeByte (0);
        return block;
    }

    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
};

TEST_F (StateTest, BlockLayout)
{
    auto p = make();
    calls->saved = "engine-state";
    setFace (*p, "{\"view\":1}");
    auto block = save (*p);

    const auto* bytes = static_cast<const juce::uint8*> (block.getData());
    ASSERT_GT (block.getSize(), 9u);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes), 0x21324356u);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes + 4), (juce::uint32) block.getSize() - 9);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);

    const juce::String text = juce::String::fromUTF8 ((const char*) bytes + 8, (int) block.getSize() - 9);
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    EXPECT_FALSE (text.containsChar ('\n'));
    auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "BWPLUGIN");
    EXPECT_EQ (xml->getStringAttribute ("ui"), "{\"view\":1}");
    EXPECT_EQ (xml->getStringAttribute ("eng"), "engine-state");
    EXPECT_FALSE (xml->hasAttribute ("winScale"));   // the window never opened
    EXPECT_EQ (xml->getAttributeName (0), "ui");
    EXPECT_EQ (xml->getNumChildElements(), 3);
    EXPECT_NE (xml->getChildByAttribute ("id", "freq"), nullptr);
    EXPECT_NEAR (xml->getChildByAttribute ("id", "freq")->getDoubleAttribute ("value"), 1000.0, 0.01);
    EXPECT_FALSE (p->state.state.hasProperty ("ui"));   // saving sets the properties on a copy only
}

TEST_F (StateTest, RoundTripIntoANewProcessor)
{
    auto a = make();
    setPlain (*a, "gain", -7.5f);
    setPlain (*a, "freq", 440.0f);
    setPlain (*a, "bypass", 1.0f);
    a->windowScale = 1.25;
    calls->saved = "k=3";
    juce::String eight;
    for (int i = 0; i < 8000; ++i)
        eight << juce::String::charToString ((juce::juce_wchar) ('a' + i % 26));
    setFace (*a, eight);
    auto block = save (*a);

    auto b = make();
    const int generation = b->stateGeneration.load();
    b->setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (b->stateGeneration.load(), generation + 1);
    EXPECT_FLOAT_EQ (b->rawValues[0]->load(), -7.5f);
    EXPECT_NEAR (b->rawValues[1]->load(), 440.0f, 0.01f);
    EXPECT_FLOAT_EQ (b->rawValues[2]->load(), 1.0f);
    EXPECT_DOUBLE_EQ (b->windowScale.load(), 1.25);
    EXPECT_EQ (face (*b), eight);
    EXPECT_EQ (calls->restored, "k=3");
}

TEST_F (StateTest, FaceTextIsCutTo8000Characters)
{
    auto p = make();
    juce::String long9000;
    for (int i = 0; i < 9000; ++i)
        long9000 << juce::String::charToString ((juce::juce_wchar) (0x00e9 + i % 3));   // two UTF-8 bytes each
    auto xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><BWPLUGIN ui=\"" + long9000 + "\"/>";
    auto block = wrap (xml);
    p->setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (face (*p).length(), 8000);
    EXPECT_EQ (face (*p), long9000.substring (0, 8000));
    EXPECT_EQ (calls->restored, "");   // no "eng": the engine is handed empty text
}

TEST_F (StateTest, MissingWindowScaleLeavesTheCurrentOne)
{
    auto fresh = make();
    auto block = save (*fresh);
    auto p = make();
    p->windowScale = 1.2;
    p->setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_DOUBLE_EQ (p->windowScale.load(), 1.2);
    EXPECT_EQ (p->stateGeneration.load(), 1);
}

TEST_F (StateTest, RootTagMatchesInAnyLetterCase)
{
    auto p = make();
    auto block = wrap ("<?xml version=\"1.0\"?><bwPlugin ui=\"hello\"><PARAM id=\"gain\" value=\"3\"/></bwPlugin>");
    p->setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (face (*p), "hello");
    EXPECT_FLOAT_EQ (p->rawValues[0]->load(), 3.0f);
    EXPECT_EQ (p->state.state.getType().toString(), "BWPLUGIN");   // saved again under our own tag
}

TEST_F (StateTest, UnreadableParameterValuesKeepTheCurrentValue)
{
    auto p = make();
    setPlain (*p, "gain", 2.0f);
    auto block = wrap ("<?xml version=\"1.0\"?><BWPLUGIN><PARAM id=\"gain\" value=\"nan\"/>"
                       "<PARAM id=\"freq\" value=\"1e999\"/><PARAM id=\"bypass\" value=\"1\"/></BWPLUGIN>");
    p->setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_FLOAT_EQ (p->rawValues[0]->load(), 2.0f);
    EXPECT_FLOAT_EQ (p->rawValues[1]->load(), 1000.0f);
    EXPECT_FLOAT_EQ (p->rawValues[2]->load(), 1.0f);
}

// Exponents of ten or more digits overflowed JUCE's number reader; they read as out of range,
// so a value drops out (keeping the current one) or lands on the range end it points at.
TEST_F (StateTest, ExponentsTooLongForTheNumberReader)
{
    auto p = make();
    setPlain (*p, "gain", 2.0f);
    setPlain (*p, "freq", 500.0f);
    p->windowScale = 1.5;
    auto block = wrap ("<?xml version=\"1.0\"?><BWPLUGIN winScale=\"1e4294967297\"><PARAM id=\"gain\" value=\"1e4294967297\"/>"
                       "<PARAM id=\"freq\" value=\"7e-12345678901\"/><PARAM id=\"bypass\" value=\"1\"/></BWPLUGIN>");
    p->setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (p->stateGeneration.load(), 1);
    EXPECT_FLOAT_EQ (p->rawValues[0]->load(), 2.0f);      // infinity: dropped, not 10 from a wrapped exponent
    EXPECT_FLOAT_EQ (p->rawValues[1]->load(), 20.0f);     // zero, held to the bottom of the range
    EXPECT_FLOAT_EQ (p->rawValues[2]->load(), 1.0f);
    EXPECT_TRUE (std::isinf (p->windowScale.load()));
}

TEST_F (StateTest, MissingParametersKeepTheirValues)
{
    auto p = make();
    setPlain (*p, "gain", -3.0f);
    setPlain (*p, "freq", 250.0f);
    auto block = wrap ("<?xml version=\"1.0\"?><BWPLUGIN><PARAM id=\"bypass\" value=\"1\"/></BWPLUGIN>");
    p->setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_FLOAT_EQ (p->rawValues[0]->load(), -3.0f);
    EXPECT_NEAR (p->rawValues[1]->load(), 250.0f, 0.01f);
    EXPECT_FLOAT_EQ (p->rawValues[2]->load(), 1.0f);

    auto xml = juce::AudioProcessor::getXmlFromBinary (save (*p).getData(), (int) save (*p).getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_NE (xml->getChildByAttribute ("id", "gain"), nullptr);   // and each got its element back
    EXPECT_NE (xml->getChildByAttribute ("id", "freq"), nullptr);
}

TEST_F (StateTest, StoredLengthLargerThanTheBlockIsCut)
{
    auto p = make();
    auto block = wrap ("<?xml version=\"1.0\"?><BWPLUGIN ui=\"cut\"/>");
    static_cast<juce::uint8*> (block.getData())[4] = 0xff;   // claims 255 more bytes than there are
    p->setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (face (*p), "cut");
}

// Blocks that must be ignored: nothing changes and the generation stays.
TEST_F (StateTest, UnreadableBlocksAreIgnored)
{
    const auto good = [this] { auto p = make(); return save (*p); }();
    const auto goodBytes = [&] { return juce::MemoryBlock (good); };

    std::vector<std::pair<const char*, juce::MemoryBlock>> cases;
    cases.emplace_back ("empty", juce::MemoryBlock());
    cases.emplace_back ("8 bytes", juce::MemoryBlock (good.getData(), 8));
    {
        auto b = goodBytes();
        static_cast<char*> (b.getData())[0] = 'X';
        cases.emplace_back ("wrong magic", b);
    }
    for (juce::uint32 length : { 0u, 0x80000000u, 0xffffffffu })
    {
        auto b = goodBytes();
        auto* bytes = static_cast<juce::uint8*> (b.getData());
        for (int k = 0; k < 4; ++k)
            bytes[4 + k] = (juce::uint8) (length >> (8 * k));
        cases.emplace_back ("stored length 0 or negative", b);
    }
    cases.emplace_back ("another plug-in", wrap ("<?xml version=\"1.0\"?><OTHERPLUGIN ui=\"x\"><PARAM id=\"gain\" value=\"5\"/></OTHERPLUGIN>"));
    cases.emplace_back ("not XML", wrap ("this is not a document"));
    {
        // Found by fuzz_state: JUCE's XML reader ran past the end of text that is not UTF-8.
        const unsigned char found[] = {
            0x56, 0x43, 0x32, 0x21, 0xab, 0x00, 0x00, 0x00, '<', '?', 'x', 'm', 'l', ' ', 'v', 'e', 'r', 's', 'i', 'o',
            'n', '=', '"', '1', '.', '0', '"', ' ', 'e', 'n', 'c', 'o', 'd', 'i', 'n', 'g', '=', '"', 'U', '!', 'F', '-',
            '8', '"', '?', '>', ' ', '<', 'B', 'W', 'P', 'L', 'U', 'G', 'I', 'N', ' ', 'u', 'i', '=', '"', '"', ' ', 'e',
            'n', 'g', '=', '"', '"', '>', '<', 'P', 'A', 'R', 'A', 'M', ' ', 'i', 'd', '=', '"', 'b', 'y', 'p', 'a', 's',
            's', '"', ' ', 'v', 'a', 'l', 'u', 'e', '=', '"', '1', '.', '0', '"', '/', '>', '<', 'P', 'A', 'R', 'A', 'M',
            ' ', 'i', 'd', '=', '"', 'c', 'e', 'i', 'l', 'i', 'n', 'g', '"', ' ', 'v', 'a', 'l', 'u', 'e', '=', '"', '-',
            '1', '2', '.', '0', '"', '/', '$', '>', '<', 'P', 'A', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 'R', 'A', 'M', ' ', 'i', 'd', '=', 'g', '"', 'a',
            'i', 'n', '"', ' ', 'v', 'e', '=', '2', '1', 0xbd, '"', '=', '4', '.', '0', '"', '/', '>', '<', '/', 'B', 'W',
            'P', 'L', 'U', 'G', 'I', 'N', '>', 0x00,
        };
        cases.emplace_back ("not UTF-8", juce::MemoryBlock (found, sizeof (found)));
    }
    // A lead byte followed by ASCII, which JUCE 8's own check lets through; the text then ends
    // inside the character its reader takes.
    {
        const std::string xml = "<?xml version=\"1.0\"?><BWPLUGIN ui=\"s0\xe8s\"/>";
        juce::MemoryBlock b;
        juce::MemoryOutputStream out (b, false);
        out.writeInt (0x21324356);
        out.writeInt ((int) xml.size());
        out.write (xml.data(), xml.size());
        out.writeByte (0);
        cases.emplace_back ("a lead byte without its continuation", b);
    }
    cases.emplace_back ("truncated", juce::MemoryBlock (good.getData(), good.getSize() / 2));

    for (const auto& [label, block] : cases)
    {
        auto p = make();
        setFace (*p, "kept");
        p->windowScale = 1.5;
        setPlain (*p, "gain", 4.0f);
        calls->restored = "(never)";
        p->setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ (p->stateGeneration.load(), 0) << label;
        EXPECT_EQ (face (*p), "kept") << label;
        EXPECT_DOUBLE_EQ (p->windowScale.load(), 1.5) << label;
        EXPECT_FLOAT_EQ (p->rawValues[0]->load(), 4.0f) << label;
        EXPECT_EQ (calls->restored, "(never)") << label;
    }

    auto p = make();
    p->setStateInformation (nullptr, 100);
    EXPECT_EQ (p->stateGeneration.load(), 0);
}

// Random and mutated blocks never crash, never leave a parameter outside its range or non-finite.
TEST_F (StateTest, FuzzedBlocks)
{
    auto p = make();
    setFace (*p, "{\"a\":1}");
    p->windowScale = 1.0;
    const auto good = save (*p);

    std::mt19937 rng (1234);
    std::uniform_int_distribution<int> byte (0, 255);
    for (int iteration = 0; iteration < 3000; ++iteration)
    {
        juce::MemoryBlock block;
        if (iteration % 3 == 0)
        {
            block.setSize ((size_t) std::uniform_int_distribution<int> (0, 200) (rng));
            for (size_t i = 0; i < block.getSize(); ++i)
                block[i] = (char) byte (rng);
            if (block.getSize() >= 4 && iteration % 2 == 0)   // get past the magic number half the time
                std::memcpy (block.getData(), good.getData(), 4);
        }
        else
        {
            block = good;
            const int flips = std::uniform_int_distribution<int> (1, 8) (rng);
            for (int f = 0; f < flips; ++f)
                block[(size_t) std::uniform_int_distribution<int> (0, (int) block.getSize() - 1) (rng)] = (char) byte (rng);
            if (iteration % 5 == 0)
                block.setSize ((size_t) std::uniform_int_distribution<int> (0, (int) block.getSize()) (rng));
        }

        p->setStateInformation (block.getData(), (int) block.getSize());

        for (size_t i = 0; i < p->rawValues.size(); ++i)
        {
            const float v = p->rawValues[i]->load();
            ASSERT_TRUE (std::isfinite (v)) << "iteration " << iteration;
            ASSERT_GE (v, p->config.params[i].min) << "iteration " << iteration;
            ASSERT_LE (v, p->config.params[i].max) << "iteration " << iteration;
        }
        ASSERT_LE (face (*p).length(), bw::ShellProcessor::maxFaceText);
    }

    // The processor still saves and restores normally afterwards.
    auto b = make();
    auto again = save (*p);
    b->setStateInformation (again.getData(), (int) again.getSize());
    EXPECT_EQ (b->stateGeneration.load(), 1);
}

} // namespace
