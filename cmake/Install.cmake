# Installing: the VST3 and LV2 bundles (each with its web view helper inside), the stand-alone
# program with its helper beside it, crestel-render, a desktop entry, an icon and a manual page;
# and the Debian package made from the same rules (make package).
#
# The folders under the prefix are read when installing, not when configuring, so one build serves
# the system layout (make install, the package) and the per-user one (make install-user passes
# .vst3, .lv2, .local/bin and .local/share under $HOME; see tools/install.sh).

# Only a build with the plug-in formats has anything to install.
if(NOT TARGET crestel_plugin)
    return()
endif()

# The stand-alone program's installed name: a name without spaces is easy to type and safe in
# scripts and desktop entries. The package, the desktop entry and the icon share it.
set(CRESTEL_INSTALL_NAME velmora-crestel-lite)

set(CRESTEL_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging")
configure_file("${CRESTEL_PACKAGING_DIR}/crestel-render.1.in" "${CMAKE_CURRENT_BINARY_DIR}/packaging/crestel-render.1" @ONLY)

install(CODE "set(CRESTEL_PACKAGING_DIR \"${CRESTEL_PACKAGING_DIR}\")
set(CRESTEL_STAGE_DIR \"${CMAKE_CURRENT_BINARY_DIR}/packaging\")
set(CRESTEL_INSTALL_NAME \"${CRESTEL_INSTALL_NAME}\")")

# The system layout, unless the caller names other folders (relative to the prefix).
install(CODE [[
    foreach(folder "CRESTEL_VST3_DIR;lib/vst3" "CRESTEL_LV2_DIR;lib/lv2" "CRESTEL_BIN_DIR;bin" "CRESTEL_DATA_DIR;share")
        list(GET folder 0 name)
        list(GET folder 1 default)
        if(NOT DEFINED ${name})
            set(${name} "${default}")
        endif()
        if(IS_ABSOLUTE "${${name}}")
            message(FATAL_ERROR "${name} must be relative to the prefix, not ${${name}}")
        endif()
    endforeach()
]])

# The bundles go in whole, keeping the helper inside them executable.
install(DIRECTORY "$<GENEX_EVAL:$<TARGET_PROPERTY:crestel_plugin_VST3,JUCE_PLUGIN_ARTEFACT_FILE>>"
    DESTINATION "\${CRESTEL_VST3_DIR}"
    USE_SOURCE_PERMISSIONS)
install(DIRECTORY "$<GENEX_EVAL:$<TARGET_PROPERTY:crestel_plugin_LV2,JUCE_PLUGIN_ARTEFACT_FILE>>"
    DESTINATION "\${CRESTEL_LV2_DIR}"
    USE_SOURCE_PERMISSIONS)

# The stand-alone program finds its helper beside its own binary, so both go in the same folder.
install(PROGRAMS "$<TARGET_FILE:crestel_plugin_Standalone>"
    DESTINATION "\${CRESTEL_BIN_DIR}"
    RENAME ${CRESTEL_INSTALL_NAME})
install(TARGETS crestel-webview crestel-render
    RUNTIME DESTINATION "\${CRESTEL_BIN_DIR}")

install(FILES "${CRESTEL_PACKAGING_DIR}/${CRESTEL_INSTALL_NAME}.svg"
    DESTINATION "\${CRESTEL_DATA_DIR}/icons/hicolor/scalable/apps")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/crestel-render.1"
    DESTINATION "\${CRESTEL_DATA_DIR}/man/man1")
# The licence notice in Debian's machine-readable form, where the package's documentation goes.
# It names the JUCE the binaries are built with and the licence that JUCE is offered under: the
# GPLv3 for JUCE 7, the AGPLv3 for JUCE 8, whose terms then cover the binaries too.
if(JUCE_VERSION VERSION_LESS 8)
    set(CRESTEL_FILES_LICENSE "GPL-3+")
    set(CRESTEL_JUCE_COMMENT " JUCE is used under its GPLv3 option.")
    set(CRESTEL_EXTRA_LICENSE "")
else()
    set(CRESTEL_FILES_LICENSE "GPL-3+ and AGPL-3")
    set(CRESTEL_JUCE_COMMENT " JUCE 8 is offered under the GNU Affero General Public License, version 3,
 and is used under it; the binaries combine the program's GPL-3+ code with it,
 as GPLv3 section 13 allows, and are conveyed under the AGPLv3's terms too.")
    set(CRESTEL_EXTRA_LICENSE "
License: AGPL-3
 This program is free software: you can redistribute it and/or modify it under
 the terms of the GNU Affero General Public License, version 3, as published by
 the Free Software Foundation.
 .
 The complete text is at https://www.gnu.org/licenses/agpl-3.0.txt.
")
endif()
configure_file("${CRESTEL_PACKAGING_DIR}/copyright.in" "${CMAKE_CURRENT_BINARY_DIR}/packaging/copyright" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/copyright"
    DESTINATION "\${CRESTEL_DATA_DIR}/doc/${CRESTEL_INSTALL_NAME}")

# The desktop entry names the program by its full path: menus do not search ~/.local/bin, and the
# path is only known once the prefix is. Characters the entry format reserves are quoted.
install(CODE [[
    set(exec "${CMAKE_INSTALL_PREFIX}/${CRESTEL_BIN_DIR}/${CRESTEL_INSTALL_NAME}")
    string(REPLACE "%" "%%" exec "${exec}")
    if(exec MATCHES "[^-A-Za-z0-9/._+%]")
        string(REPLACE "\\" "\\\\\\\\" exec "${exec}")
        string(REGEX REPLACE "([\"`$])" "\\\\\\\\\\1" exec "${exec}")
        set(exec "\"${exec}\"")
    endif()
    set(CRESTEL_DESKTOP_EXEC "${exec}")
    # A folder of this install's own: two installs from one build may run at once.
    string(RANDOM LENGTH 12 stage)
    set(stage "${CRESTEL_STAGE_DIR}/desktop-${stage}")
    configure_file("${CRESTEL_PACKAGING_DIR}/${CRESTEL_INSTALL_NAME}.desktop.in"
                   "${stage}/${CRESTEL_INSTALL_NAME}.desktop" @ONLY)
    file(INSTALL "${stage}/${CRESTEL_INSTALL_NAME}.desktop"
         DESTINATION "${CMAKE_INSTALL_PREFIX}/${CRESTEL_DATA_DIR}/applications")
    file(REMOVE_RECURSE "${stage}")
]])

if(VELMORA_TESTS)
    # make install-user then make uninstall-user in a home of its own leaves that home as it was.
    # Installs what the build made; it never builds.
    add_test(NAME install_user_round_trip
        COMMAND bash "${PROJECT_SOURCE_DIR}/tests/install/install-user-test.sh"
                "${PROJECT_SOURCE_DIR}" "${CMAKE_BINARY_DIR}")
    # The installed stand-alone program finds its helper when started by name and by full path.
    add_test(NAME installed_standalone_finds_helper
        COMMAND bash "${PROJECT_SOURCE_DIR}/tests/install/standalone-helper-test.sh"
                "${PROJECT_SOURCE_DIR}" "${CMAKE_BINARY_DIR}")
endif()

# The Debian package: the same files under /usr, with the runtime libraries found by dpkg-shlibdeps.
set(CRESTEL_PACKAGE_MAINTAINER "Brasswick <support@brasswick.com>"
    CACHE STRING "The Debian package's Maintainer field")
# Build folders configured before the project had a contact still hold the old placeholder.
if(CRESTEL_PACKAGE_MAINTAINER MATCHES "\\.invalid>$")
    set_property(CACHE CRESTEL_PACKAGE_MAINTAINER PROPERTY VALUE "Brasswick <support@brasswick.com>")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${CRESTEL_INSTALL_NAME})
set(CPACK_PACKAGE_VENDOR "Brasswick")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "look-ahead true-peak limiter (VST3, LV2 and stand-alone)")
set(CPACK_PACKAGE_DESCRIPTION
"Velmora Crestel Lite by Brasswick is a look-ahead limiter that holds audio
under a true-peak ceiling, with gain and ceiling controls and meters for level,
gain reduction and loudness.

This package holds the VST3 and LV2 plug-ins, the stand-alone application
velmora-crestel-lite, and crestel-render, which runs audio files through the
same limiter from the command line.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CRESTEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
