# The plug-in formats: Standalone, VST3 and LV2 from one shared-code target.
# That target compiles its own copy of the JUCE modules (with the plug-in client) under exactly the
# settings bw_shared was built against, so the two agree on every JUCE class; it never links bw_juce,
# whose copy of the same code would clash with it.

# The LV2 URI names the plug-in in saved sessions: it never changes once released.
set(CRESTEL_LV2URI "urn:brasswick:velmora-crestel-lite")

juce_add_plugin(crestel_plugin
    PRODUCT_NAME "Velmora Crestel Lite"
    VERSION ${PROJECT_VERSION}
    COMPANY_NAME "Brasswick"
    PLUGIN_MANUFACTURER_CODE Bwck
    PLUGIN_CODE Vcrl
    FORMATS Standalone VST3 LV2
    BUNDLE_ID com.brasswick.velmora-crestel-lite
    LV2URI "${CRESTEL_LV2URI}"
    VST3_CATEGORIES Fx Dynamics
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT FALSE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS FALSE
    COPY_PLUGIN_AFTER_BUILD FALSE)

# The VST3 and LV2 wrappers come from a patched copy of JUCE's modules (cmake/JucePatches.cmake).
include(${PROJECT_SOURCE_DIR}/cmake/JucePatches.cmake)
bw_patch_juce_wrappers(crestel_plugin_VST3 crestel_plugin_LV2)

# Debian's plug-in client falls back to the product name as the LV2 URI unless the URI is defined
# before its own header, so it is given to every wrapper here. Debian ships no VST2 SDK, so the VST3
# does not offer to replace a VST2 build.
target_compile_definitions(crestel_plugin PUBLIC
    ${BW_JUCE_DEFINITIONS}
    JucePlugin_LV2URI="${CRESTEL_LV2URI}"
    JUCE_VST3_CAN_REPLACE_VST2=0)

target_link_libraries(crestel_plugin
    PRIVATE
        ${BW_JUCE_MODULES}
        crestel_lite
        FLAC vorbisenc vorbisfile vorbis ogg png jpeg z
        juce::juce_recommended_config_flags)

# Keep the family's own symbols (bw_shared, crestel_lite) and JUCE's inside each binary, so two
# Brasswick plug-ins loaded in one host never bind to each other's code; the entry points come
# from the format wrappers' own objects and stay exported.
foreach(format VST3 LV2)
    target_link_options(crestel_plugin_${format} PRIVATE -Wl,--exclude-libs,ALL)
endforeach()

# The plug-in window's web view helper travels inside each bundle and beside the stand-alone program.
# (Their folders are read from the targets' properties, which names no build order.)
foreach(format VST3 LV2)
    bw_place_webview_helper(crestel_plugin_${format}
        "$<GENEX_EVAL:$<TARGET_PROPERTY:crestel_plugin_${format},LIBRARY_OUTPUT_DIRECTORY>>")
endforeach()
bw_place_webview_helper(crestel_plugin_Standalone
    "$<GENEX_EVAL:$<TARGET_PROPERTY:crestel_plugin_Standalone,RUNTIME_OUTPUT_DIRECTORY>>")

# The stand-alone program starts through an application class of ours, which checks the settings
# file before JUCE's wrapper reads it (BwStandaloneApp.cpp says why).
target_compile_definitions(crestel_plugin_Standalone PRIVATE JUCE_USE_CUSTOM_PLUGIN_STANDALONE_APP=1)
target_sources(crestel_plugin_Standalone PRIVATE ${PROJECT_SOURCE_DIR}/Shared/vst3/BwStandaloneApp.cpp)
set_source_files_properties(${PROJECT_SOURCE_DIR}/Shared/vst3/BwStandaloneApp.cpp
    PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra")

# JUCE's helper writes the LV2 Turtle after each link; ours then corrects it (cmake/Lv2Ttl.cmake).
# POST_BUILD commands run in the order they are added, so this runs after JUCE's.
add_custom_command(TARGET crestel_plugin_LV2 POST_BUILD
    COMMAND ${CMAKE_COMMAND} "-DBUNDLE=$<TARGET_FILE_DIR:crestel_plugin_LV2>" "-DURI=${CRESTEL_LV2URI}"
            -P "${PROJECT_SOURCE_DIR}/cmake/Lv2Ttl.cmake"
    VERBATIM)
