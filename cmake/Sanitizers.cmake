# VELMORA_SANITIZE builds every target, the JUCE modules included, under the named sanitizers:
# "address,undefined" for the native tests, "thread" for the concurrency test. Made for clang,
# whose runtimes also carry libFuzzer, so fuzz targets can share an address,undefined build.
# -O1 here only holds where JUCE's recommended flags add no -O3: configure as RelWithDebInfo.
set(VELMORA_SANITIZE "" CACHE STRING "Sanitizers for every target: empty, address,undefined or thread")

if(VELMORA_SANITIZE)
    if(NOT VELMORA_SANITIZE MATCHES "^(address|undefined|address,undefined|undefined,address|thread)$")
        message(FATAL_ERROR "VELMORA_SANITIZE=${VELMORA_SANITIZE}: use address,undefined or thread")
    endif()
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(WARNING "VELMORA_SANITIZE is meant for clang (CC=clang CXX=clang++), not ${CMAKE_CXX_COMPILER_ID}")
    endif()

    set(BW_SANITIZE_FLAGS -fsanitize=${VELMORA_SANITIZE} -fno-omit-frame-pointer -g -O1)
    # Undefined behaviour fails the test that meets it instead of printing and going on.
    if(VELMORA_SANITIZE MATCHES "undefined")
        list(APPEND BW_SANITIZE_FLAGS -fno-sanitize-recover=undefined)
    endif()

    add_compile_options(${BW_SANITIZE_FLAGS})
    # JUCE's FLAC writer shifts negative samples left (juce_FlacAudioFormat.cpp), well defined from
    # C++20 and what every compiler does; the check stays on for everything but the JUCE modules.
    if(VELMORA_SANITIZE MATCHES "undefined")
        add_compile_options($<$<STREQUAL:$<TARGET_PROPERTY:NAME>,bw_juce>:-fno-sanitize=shift-base>)
    endif()
    add_link_options(${BW_SANITIZE_FLAGS})
endif()
