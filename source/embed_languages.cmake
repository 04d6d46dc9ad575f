# Writes OUTPUT, a C++ file defining zemb::kLanguagesTsv (the bytes of
# INPUT, source/languages.tsv) and zemb::kLanguagesTsvSize.
#   cmake -DINPUT=... -DOUTPUT=... -P embed_languages.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# About 16 bytes a line, so that the file stays readable.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Made by source/embed_languages.cmake from source/languages.tsv.\n"
"#include <cstddef>\n"
"namespace zemb {\n"
"extern const char kLanguagesTsv[];\n"
"extern const std::size_t kLanguagesTsvSize;\n"
"const char kLanguagesTsv[] = {\n  ${bytes}0x00};\n"
"const std::size_t kLanguagesTsvSize = ${size};\n"
"}  // namespace zemb\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
