# cmake -DINPUT=raw.rgba -DOUTPUT=file.cpp -P embed_icon.cmake: the icon's bytes as a C++ array.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
  "#include <cstddef>\n#include <cstdint>\n"
  "namespace kelo::config {\n"
  "extern const std::uint8_t kDefaultIconRgba[];\nextern const std::size_t kDefaultIconRgbaSize;\n"
  "const std::uint8_t kDefaultIconRgba[] = {${bytes}};\n"
  "const std::size_t kDefaultIconRgbaSize = ${size};\n"
  "}  // namespace kelo::config\n")
