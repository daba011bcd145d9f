#include "BwStandalone.h"
#include "BwShell.h"

namespace bw
{

StandaloneSettings standaloneSettings()
{
    StandaloneSettings s;
    s.applicationName = productName;
    s.applicationVersion = productVersion;
    s.moreThanOneInstanceAllowed = true;

    s.storage.applicationName = productName;
    s.storage.filenameSuffix = ".settings";
    s.storage.osxLibrarySubFolder = "Application Support";
   #if JUCE_LINUX || JUCE_BSD
    // On Linux an empty folder would mean a hidden folder of its own in the home directory;
    // settings belong with every other application's, under ~/.config.
    s.storage.folderName = "~/.config";
   #else
    s.storage.folderName = "";
   #endif
    return s;
}

} // namespace bw
