# The VST3 and LV2 wrappers are compiled from a patched copy of Debian's JUCE modules
# (cmake/juce-patches/<JUCE version>/, one patch per topic, described in docs/design.md under
# "JUCE patches"). At configure time the affected modules are copied into the build tree and the
# version's patches applied there in name order; Debian's package is never touched. If a patch no
# longer applies, configuring stops with the reason, so an upgrade shows at once which patch needs
# another look.
#
# bw_patch_juce_wrappers(<format targets>...) points each plug-in format target at the copy: its
# wrapper source comes from the copy, and the copy's folder is searched before Debian's, so the
# JUCE headers the wrapper includes by module path are the patched ones too.

set(BW_JUCE_PATCH_DIR "${PROJECT_SOURCE_DIR}/cmake/juce-patches/${JUCE_VERSION}")
set(BW_JUCE_PATCHED_MODULES juce_audio_plugin_client juce_audio_processors)
set(BW_JUCE_PATCHED_DIR "${CMAKE_BINARY_DIR}/juce-patched")

get_target_property(bw_juce_modules_dir juce::juce_audio_plugin_client INTERFACE_JUCE_MODULE_PATH)
if(NOT IS_DIRECTORY "${bw_juce_modules_dir}/juce_audio_plugin_client")
    message(FATAL_ERROR "JUCE's module folder was not found (juce_audio_plugin_client's path is '${bw_juce_modules_dir}')")
endif()

if(NOT IS_DIRECTORY "${BW_JUCE_PATCH_DIR}")
    message(FATAL_ERROR "cmake/juce-patches has no folder for JUCE ${JUCE_VERSION} (${BW_JUCE_PATCH_DIR})")
endif()
# Applied in name order (NN-topic.patch). A version that needs none keeps an empty folder.
file(GLOB BW_JUCE_PATCHES LIST_DIRECTORIES false "${BW_JUCE_PATCH_DIR}/*.patch")
list(SORT BW_JUCE_PATCHES)

# A patch added to or removed from the folder configures again too.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${BW_JUCE_PATCH_DIR}" ${BW_JUCE_PATCHES})

# The copy is made again only when a patch, the list of patches, JUCE's version or its folder
# changes, so a reconfigure does not touch the patched files' times and rebuild the wrappers.
set(bw_patch_key "${JUCE_VERSION} ${bw_juce_modules_dir}")
foreach(patch IN LISTS BW_JUCE_PATCHES)
    file(SHA256 "${patch}" bw_patch_hash)
    get_filename_component(bw_patch_name "${patch}" NAME)
    string(APPEND bw_patch_key " ${bw_patch_name}=${bw_patch_hash}")
endforeach()
set(bw_patch_stamp "${BW_JUCE_PATCHED_DIR}/.applied")
set(bw_patch_done "")
if(EXISTS "${bw_patch_stamp}")
    file(READ "${bw_patch_stamp}" bw_patch_done)
endif()

if(NOT bw_patch_done STREQUAL bw_patch_key)
    find_program(BW_PATCH_PROGRAM patch)
    if(NOT BW_PATCH_PROGRAM)
        message(FATAL_ERROR "'patch' is needed to patch JUCE's plug-in wrappers: install it (tools/deps.sh)")
    endif()

    file(REMOVE_RECURSE "${BW_JUCE_PATCHED_DIR}")
    file(MAKE_DIRECTORY "${BW_JUCE_PATCHED_DIR}")
    foreach(module IN LISTS BW_JUCE_PATCHED_MODULES)
        file(COPY "${bw_juce_modules_dir}/${module}" DESTINATION "${BW_JUCE_PATCHED_DIR}")
    endforeach()

    foreach(patch IN LISTS BW_JUCE_PATCHES)
        execute_process(
            COMMAND "${BW_PATCH_PROGRAM}" -p1 --forward --batch --no-backup-if-mismatch --reject-file=-
                    -d "${BW_JUCE_PATCHED_DIR}" -i "${patch}"
            RESULT_VARIABLE bw_patch_result
            OUTPUT_VARIABLE bw_patch_output
            ERROR_VARIABLE bw_patch_output)
        if(NOT bw_patch_result EQUAL 0)
            file(REMOVE_RECURSE "${BW_JUCE_PATCHED_DIR}")
            message(FATAL_ERROR
                "cmake/juce-patches: ${patch} does not apply to JUCE ${JUCE_VERSION} in "
                "${bw_juce_modules_dir}:\n${bw_patch_output}\n"
                "Check whether this JUCE still needs the change (docs/design.md, \"JUCE patches\"), "
                "then update or remove the patch.")
        endif()
    endforeach()
    file(WRITE "${bw_patch_stamp}" "${bw_patch_key}")
    message(STATUS "JUCE's plug-in wrappers patched in ${BW_JUCE_PATCHED_DIR}")
endif()

function(bw_patch_juce_wrappers)
    foreach(target IN LISTS ARGN)
        target_include_directories(${target} BEFORE PRIVATE "${BW_JUCE_PATCHED_DIR}")
    endforeach()
endfunction()

# The wrapper sources reach the format targets through JUCE's interface targets
# juce_audio_plugin_client_<format>, which only plug-in format targets link.
foreach(format VST3 LV2)
    set(wrapper juce_audio_plugin_client_${format})
    get_target_property(sources ${wrapper} INTERFACE_SOURCES)
    set(patched "")
    foreach(source IN LISTS sources)
        string(REPLACE "${bw_juce_modules_dir}/" "${BW_JUCE_PATCHED_DIR}/" copy "${source}")
        if(copy STREQUAL source OR NOT EXISTS "${copy}")
            message(FATAL_ERROR "JucePatches.cmake: ${wrapper}'s source ${source} is not in the patched copy")
        endif()
        list(APPEND patched "${copy}")
    endforeach()
    set_property(TARGET ${wrapper} PROPERTY INTERFACE_SOURCES "${patched}")
endforeach()
