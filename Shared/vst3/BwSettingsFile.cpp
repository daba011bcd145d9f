#include "BwSettingsFile.h"
#include "BwStateXml.h"
#include "BwUtf8.h"

#include <string>

namespace bw
{
namespace
{
    // JUCE's single-line writer (used on each value's element as the file is read) breaks the
    // line, through a null pointer, before an element that follows text.
    bool writesOnOneLine (const juce::XmlElement& e)   // depth bounded by maxStateDepth
    {
        bool afterText = false;
        for (const auto* child = e.getFirstChildElement(); child != nullptr; child = child->getNextElement())
        {
            if (child->isTextElement())
            {
                afterText = true;
                continue;
            }
            if (afterText || ! writesOnOneLine (*child))
                return false;
        }
        return true;
    }

    bool readsAsXmlIfXml (const juce::String& value)
    {
        if (! value.trimStart().startsWithChar ('<'))
            return true;   // JUCE's reader gives up on such text at once
        const std::string text = value.toStdString();
        return readStateXml (text.data(), text.size()) != nullptr;
    }
}

bool isReadableSettings (const char* text, std::size_t size)
{
    if (! isUtf8 (text, size))
        return false;
    const auto doc = readStateXml (text, size);
    if (doc == nullptr || ! doc->hasTagName ("PROPERTIES"))
        return false;

    for (const auto* value : doc->getChildWithTagNameIterator ("VALUE"))
    {
        if (const auto* child = value->getFirstChildElement())
        {
            if (! writesOnOneLine (*child))
                return false;
        }
        else if (! readsAsXmlIfXml (value->getStringAttribute ("val")))
        {
            return false;
        }
    }
    return true;
}

bool setAsideDamagedSettings (const juce::File& file)
{
    if (! file.existsAsFile())
        return ! file.exists();   // a folder in its place cannot be read as settings either

    juce::MemoryBlock bytes;
    if (file.getSize() == 0)
        return true;   // no settings yet: JUCE reads an empty file as none
    if (file.getSize() <= maxSettingsFileSize && file.loadFileAsData (bytes)
        && isReadableSettings (static_cast<const char*> (bytes.getData()), bytes.getSize()))
        return true;

    auto aside = file.getSiblingFile (file.getFileName() + ".damaged");
    if (aside.exists())
        aside = aside.getNonexistentSibling (true);
    return file.moveFileTo (aside);
}
} // namespace bw
