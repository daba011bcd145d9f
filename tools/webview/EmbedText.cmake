# Writes a C++ header that holds a text file as one raw string literal, so a script can live in a
# file of its own and still be part of the program:
#   cmake -DIN=file.js -DOUT=Header.h -DNAME=identifier -P EmbedText.cmake
file(READ "${IN}" text)
string(FIND "${text}" ")BWTEXT\"" clash)
if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${IN} contains the raw string's closing sequence )BWTEXT\"")
endif()
file(WRITE "${OUT}.tmp" "#pragma once\n// Generated from ${IN} by EmbedText.cmake: edit that file.\ninline const char* const ${NAME} = R\"BWTEXT(${text})BWTEXT\";\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
