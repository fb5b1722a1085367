# Writes OUT: the studio's page files as byte arrays and a table of them
# (StudioAssets.h). Run as: cmake -DOUT=file.cpp -DDIR=folder -DFILES=a,b -P embed.cmake
string(REPLACE "," ";" FILES "${FILES}")
set(body "// Generated from ${DIR} by embed.cmake; never edited.\n#include \"StudioAssets.h\"\n\nnamespace studio {\nnamespace {\n")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.json$")
    set(type "application/json")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "embed.cmake: no content type for ${name}")
  endif()
  string(APPEND body "const unsigned char kFile${index}[] = {\n${bytes}0x00};\n")
  string(APPEND table "    {\"/${name}\", \"${type}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "const Asset kAssets[] = {\n${table}};\n}  // namespace\n\n"
  "const Asset* FindAsset(const std::string& path) {\n"
  "  for (const Asset& a : kAssets) {\n"
  "    if (path == a.path) return &a;\n"
  "  }\n"
  "  return nullptr;\n"
  "}\n\n}  // namespace studio\n")
file(WRITE "${OUT}.tmp" "${body}")
file(RENAME "${OUT}.tmp" "${OUT}")
