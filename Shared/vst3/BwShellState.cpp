#include "BwShell.h"
#include "BwUtf8.h"

#include <cmath>

namespace bw
{
namespace
{
    constexpr juce::uint32 xmlMagic = 0x21324356;   // "VC2!", the framework's binary XML wrapper

    std::unique_ptr<juce::XmlElement> readXmlBlock (const void* data, int size)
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

        // JUCE's XML reader runs past the end of text that is not UTF-8: such a block is refused.
        const int length = juce::jmin (stored, size - 8);
        if (! isUtf8 (bytes + 8, (size_t) length))
            return nullptr;

        return juce::parseXML (juce::String::fromUTF8 (bytes + 8, length));
    }

    // A parameter element whose value is not a finite number is dropped, so that
    // parameter keeps its current value instead of carrying a NaN to the engine.
    void dropUnreadableValues (juce::XmlElement& root)
    {
        for (auto* child = root.getFirstChildElement(); child != nullptr;)
        {
            auto* next = child->getNextElement();
            if (child->hasTagName ("PARAM") && child->hasAttribute ("value"))
            {
                // Written back bounded, as the framework reads the value again when applying it.
                const auto text = child->getStringAttribute ("value");
                const auto bounded = withBoundedExponent (text);
                if (bounded != text)
                    child->setAttribute ("value", bounded);

                if (! std::isfinite (bounded.getDoubleValue()))
                    root.removeChildElement (child, true);
            }
            child = next;
        }
    }
}

// The framework would put a parameter that has no element in the block back to its default;
// it keeps its current value instead, written into the block before it is applied.
void ShellProcessor::keepMissingValues (juce::XmlElement& root) const
{
    for (size_t i = 0; i < config.params.size(); ++i)
    {
        const auto& id = config.params[i].id;
        bool found = false;
        for (auto* child : root.getChildWithTagNameIterator ("PARAM"))
            found = found || child->getStringAttribute ("id") == id;

        if (! found)
        {
            auto* element = root.createNewChildElement ("PARAM");
            element->setAttribute ("id", id);
            element->setAttribute ("value", (double) rawValues[i]->load());
        }
    }
}

void ShellProcessor::getStateInformation (juce::MemoryBlock& dest)
{
    auto copy = state.copyState();

    {
        const juce::ScopedLock lock (faceLock);
        copy.setProperty ("ui", faceText, nullptr);
    }

    const double scale = windowScale.load();
    if (scale > 0.0)
        copy.setProperty ("winScale", scale, nullptr);

    copy.setProperty ("eng", engine->saveState(), nullptr);

    if (auto xml = copy.createXml())
        copyXmlToBinary (*xml, dest);
}

void ShellProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    auto xml = readXmlBlock (data, sizeInBytes);
    if (xml == nullptr)
        return;

    const auto type = state.state.getType().toString();
    if (! xml->getTagName().equalsIgnoreCase (type))
        return;

    xml->setTagName (type);   // a block written with another letter case is kept under our own tag
    dropUnreadableValues (*xml);
    keepMissingValues (*xml);

    const auto tree = juce::ValueTree::fromXml (*xml);
    if (! tree.isValid())
        return;

    {
        const auto text = tree.getProperty ("ui").toString().substring (0, maxFaceText);
        const juce::ScopedLock lock (faceLock);
        faceText = text;
    }

    if (tree.hasProperty ("winScale"))
        windowScale.store (withBoundedExponent (tree.getProperty ("winScale").toString()).getDoubleValue());

    engine->restoreState (tree.getProperty ("eng").toString());
    state.replaceState (tree);
    ++stateGeneration;
}

} // namespace bw
