#include "BwShell.h"
#include "BwStateXml.h"

#include <cmath>

namespace bw
{
namespace
{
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
    auto xml = sizeInBytes > 0 ? readStateBlock (data, (size_t) sizeInBytes) : nullptr;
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
