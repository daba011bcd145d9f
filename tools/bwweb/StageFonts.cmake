# Copies the face's fonts into Source/face/ (tools/stage-face.mjs) when any of them is missing,
# installing the pinned npm packages first on a fresh clone. Run by the build with cmake -P:
#   -DROOT=<source dir> -DNODE=<node> -DNPM=<npm> "-DFONTS=<font>;<font>..."

set(missing "")
foreach(font IN LISTS FONTS)
    if(NOT EXISTS "${font}")
        list(APPEND missing "${font}")
    endif()
endforeach()
if(NOT missing)
    return()
endif()

if(NOT NODE)
    message(FATAL_ERROR "The face's fonts are missing (${missing}) and node was not found to stage them: install nodejs and npm (make deps)")
endif()

if(NOT EXISTS "${ROOT}/node_modules/.package-lock.json")
    if(NOT NPM)
        message(FATAL_ERROR "The face's fonts come from the npm packages, and npm was not found: install npm (make deps)")
    endif()
    execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${ROOT}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "npm ci failed in ${ROOT}: the face's fonts cannot be staged")
    endif()
endif()

execute_process(COMMAND "${NODE}" tools/stage-face.mjs WORKING_DIRECTORY "${ROOT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "node tools/stage-face.mjs failed: the face's fonts cannot be staged")
endif()

foreach(font IN LISTS missing)
    if(NOT EXISTS "${font}")
        message(FATAL_ERROR "tools/stage-face.mjs did not produce ${font}")
    endif()
endforeach()
