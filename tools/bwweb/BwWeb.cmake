# The face's files compiled into the product as the table BwWeb: bwweb-embed, a host tool with no
# JUCE, writes them into one generated source unit that goes into crestel_lite.

add_executable(bwweb-embed ${CMAKE_CURRENT_LIST_DIR}/EmbedFiles.cpp)
target_link_libraries(bwweb-embed PRIVATE juce::juce_recommended_warning_flags)

set(BWWEB_TRACKED
    Shared/web/bw-host.js
    Shared/web/bw-lite.css
    Shared/web/bw-lite.js
    Shared/web/bw-window.js
    Shared/web/velmora-audio.js
    Shared/web/velmora-worklet.js
    Shared/web/velmora.js
    Source/face/crestel-dsp.js
    Source/face/crestel-lite.css
    Source/face/crestel-lite.js
    Source/face/index.html)
# Not in git: copied from the npm packages by tools/stage-face.mjs.
set(BWWEB_FONTS
    Source/face/Italiana-n400.woff2
    Source/face/Montserrat-n400.woff2
    Source/face/Montserrat-n500.woff2
    Source/face/Montserrat-n600.woff2)
list(TRANSFORM BWWEB_TRACKED PREPEND ${PROJECT_SOURCE_DIR}/)
list(TRANSFORM BWWEB_FONTS PREPEND ${PROJECT_SOURCE_DIR}/)

foreach(file IN LISTS BWWEB_TRACKED)
    if(NOT EXISTS "${file}")
        message(FATAL_ERROR "Face file missing: ${file} (the plug-in embeds it)")
    endif()
endforeach()

# Runs whenever a font is missing; does nothing when all four are there.
find_program(BW_NODE node)
find_program(BW_NPM npm)
add_custom_command(OUTPUT ${BWWEB_FONTS}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DNODE=${BW_NODE} -DNPM=${BW_NPM}
            "-DFONTS=${BWWEB_FONTS}" -P ${CMAKE_CURRENT_LIST_DIR}/StageFonts.cmake
    COMMENT "Staging the face's fonts (tools/stage-face.mjs)"
    VERBATIM)

set(BWWEB_SOURCE ${CMAKE_BINARY_DIR}/generated/BwWebData.cpp)
add_custom_command(OUTPUT ${BWWEB_SOURCE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND bwweb-embed ${BWWEB_SOURCE} ${BWWEB_TRACKED} ${BWWEB_FONTS}
    DEPENDS bwweb-embed ${BWWEB_TRACKED} ${BWWEB_FONTS}
    COMMENT "Embedding the face's files (BwWeb)"
    VERBATIM)

target_sources(crestel_lite PRIVATE ${BWWEB_SOURCE})
