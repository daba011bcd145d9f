# Debian builds JUCE against the system FLAC, Vorbis, PNG, JPEG and zlib, so those are linked here.
# The JUCE modules, compiled once into bw_juce for the tests, tools and benchmarks.
# bw_juce_headers carries only their include paths and settings, so code built against it
# can also be linked into a target that compiles its own copy of the modules (a plug-in format).

set(BW_JUCE_MODULES
    juce::juce_core juce::juce_events juce::juce_data_structures
    juce::juce_audio_basics juce::juce_audio_formats juce::juce_audio_processors
    juce::juce_audio_devices juce::juce_audio_utils
    juce::juce_graphics juce::juce_gui_basics juce::juce_gui_extra)

include(${CMAKE_CURRENT_LIST_DIR}/BwJuceSettings.cmake)

add_library(bw_juce STATIC)
target_link_libraries(bw_juce
    PRIVATE ${BW_JUCE_MODULES} juce::juce_recommended_config_flags
    PUBLIC FLAC vorbisenc vorbisfile vorbis ogg png jpeg z)
target_compile_definitions(bw_juce PUBLIC ${BW_JUCE_DEFINITIONS})
set_target_properties(bw_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_library(bw_juce_headers INTERFACE)
target_include_directories(bw_juce_headers SYSTEM INTERFACE
    $<TARGET_PROPERTY:bw_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(bw_juce_headers INTERFACE
    $<TARGET_PROPERTY:bw_juce,COMPILE_DEFINITIONS>)
