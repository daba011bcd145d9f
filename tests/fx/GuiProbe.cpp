// Compiled against the DSP library's include path, this must fail: no GUI module is there.
#include <juce_gui_basics/juce_gui_basics.h>
