file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "// Generated from ${IN}; edit that file instead.\n"
  "#include <string_view>\n"
  "namespace kestov::embedded {\n"
  "namespace { const char k_${NAME}[] = {${bytes} 0}; }\n"
  "std::string_view ${NAME}() { return {k_${NAME}, ${size}}; }\n"
  "}  // namespace kestov::embedded\n")
