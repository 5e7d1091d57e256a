# Writes a text file into a C++ header as one NUL-terminated char array, so that a script
# can live in its own file and still be carried inside the executable.
#   cmake -DIN=<file> -DOUT=<header> -DNAME=<identifier> -P embed_text.cmake
file(READ "${IN}" bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chars "${bytes}")
get_filename_component(src_name "${IN}" NAME)
file(WRITE "${OUT}.tmp" "// Generated from ${src_name} at build time; do not edit.\n#pragma once\n\ninline constexpr char ${NAME}[] = {\n  ${chars}'\\0'};\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
