# Turns every file below DIR into a byte array in the C++ source OUT, with a function FUNC (in namespace
# server) returning the table of them, sorted by name. Run as: cmake -DDIR=... -DOUT=... -DFUNC=... -P embed.cmake
if(NOT DIR OR NOT OUT OR NOT FUNC)
  message(FATAL_ERROR "embed.cmake needs DIR, OUT and FUNC")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)

set(arrays "")
set(entries "")
set(index 0)
foreach(rel IN LISTS files)
  file(READ "${DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  # Two hex digits per byte become "0xNN,"; a trailing 0 keeps empty files valid and is not counted.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "alignas(8) const unsigned char kFile${index}[] = {\n${bytes}0};\n")
  string(APPEND entries "    {\"${rel}\", std::string_view(reinterpret_cast<const char*>(kFile${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  set(body "  return {};\n")
else()
  set(body "  static const EmbeddedFile files[] = {\n${entries}  };\n  return files;\n")
endif()

set(content "// Generated at build time from ${DIR}; do not edit.
#include \"server/web_files.h\"

namespace server {
namespace {
${arrays}}  // namespace

std::span<const EmbeddedFile> ${FUNC}() {
${body}}

}  // namespace server
")

# Rewrite only on change, so an unchanged folder does not rebuild what depends on it.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
