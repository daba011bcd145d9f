# The signal processing on its own: the effect frame, the oversampler, the parameter records and
# the limiter engine. It sees JUCE's core and audio-basics modules and nothing else: its include
# path holds a generated folder with just those two modules in it, so an include of a GUI,
# plug-in-client or web header fails to compile (the test bw_dsp_sees_no_gui_module proves it).

set(BW_DSP_JUCE_DIR "${CMAKE_BINARY_DIR}/bw_dsp_juce")
file(MAKE_DIRECTORY "${BW_DSP_JUCE_DIR}")
foreach(module juce_core juce_audio_basics)
    get_target_property(module_dirs juce::${module} INTERFACE_INCLUDE_DIRECTORIES)
    list(GET module_dirs 0 modules_root)
    if(NOT EXISTS "${BW_DSP_JUCE_DIR}/${module}")
        file(CREATE_LINK "${modules_root}/${module}" "${BW_DSP_JUCE_DIR}/${module}" SYMBOLIC)
    endif()
endforeach()

# The settings the two modules are compiled with everywhere in the build: the project's own and
# those the modules' targets carry (platform, debug or release, module availability).
set(BW_DSP_JUCE_DEFINITIONS
    ${BW_JUCE_DEFINITIONS}
    $<TARGET_PROPERTY:juce::juce_core,INTERFACE_COMPILE_DEFINITIONS>
    $<TARGET_PROPERTY:juce::juce_audio_basics,INTERFACE_COMPILE_DEFINITIONS>)

add_library(bw_dsp_juce_headers INTERFACE)
target_include_directories(bw_dsp_juce_headers SYSTEM INTERFACE "${BW_DSP_JUCE_DIR}")
target_compile_definitions(bw_dsp_juce_headers INTERFACE ${BW_DSP_JUCE_DEFINITIONS})

# The two modules compiled, for programs that need nothing more (the DSP tests); programs that
# use the shell link bw_juce instead, which holds the same code.
add_library(bw_juce_dsp STATIC)
target_link_libraries(bw_juce_dsp
    PRIVATE juce::juce_core juce::juce_audio_basics juce::juce_recommended_config_flags)
target_compile_definitions(bw_juce_dsp PUBLIC ${BW_JUCE_DEFINITIONS})
set_target_properties(bw_juce_dsp PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The measures' vector code is written once on Highway and dispatched at run time by the library
# itself: it takes only Highway's headers, and nothing that ships needs libhwy.so (its dispatch
# state is shared with every other user in the process, and loading it calibrates a timer with
# RDTSCP, which some processors lack).
find_package(hwy REQUIRED)
get_target_property(BW_HWY_INCLUDE_DIRS hwy::hwy INTERFACE_INCLUDE_DIRECTORIES)

include(${CMAKE_CURRENT_LIST_DIR}/BwDspSources.cmake)
add_library(bw_dsp STATIC ${BW_DSP_SOURCES})
target_include_directories(bw_dsp PUBLIC ${BW_DSP_INCLUDE_DIRS})
target_include_directories(bw_dsp SYSTEM PRIVATE ${BW_HWY_INCLUDE_DIRS})
target_link_libraries(bw_dsp
    PUBLIC bw_dsp_juce_headers
    PRIVATE juce::juce_recommended_config_flags juce::juce_recommended_warning_flags)
# Highway's debug checks, compiled in without NDEBUG and under the sanitizers, report through its
# abort handler in libhwy.so: those builds, which do not ship, link it.
if(VELMORA_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(BW_DSP_LINKS_HWY ON)
    target_link_libraries(bw_dsp PRIVATE hwy::hwy)
else()
    set(BW_DSP_LINKS_HWY OFF)
endif()

# A file that asks for a GUI module, compiled only by the test below with bw_dsp's settings.
add_library(bw_dsp_gui_probe OBJECT EXCLUDE_FROM_ALL "${PROJECT_SOURCE_DIR}/tests/fx/GuiProbe.cpp")
target_link_libraries(bw_dsp_gui_probe PRIVATE bw_dsp)
