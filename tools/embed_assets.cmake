# Turns a built page folder into a C++ source: every file Brotli-compressed into a byte table
# with its path, size and content type, plus the policy hash of the document's module script.
#
#   cmake -DPAGE_DIR=<folder> -DOUTPUT=<file.cpp> -DBROTLI=<brotli program> -P embed_assets.cmake
#
# The output is rewritten only when the folder's contents changed, so nothing recompiles
# needlessly; each asset's raw and compressed size is printed when it is.

cmake_minimum_required(VERSION 3.25)

foreach(required PAGE_DIR OUTPUT BROTLI)
  if(NOT ${required})
    message(FATAL_ERROR "embed_assets: ${required} is not set")
  endif()
endforeach()
if(NOT EXISTS "${PAGE_DIR}/index.html")
  message(FATAL_ERROR "embed_assets: ${PAGE_DIR} holds no index.html")
endif()

file(GLOB_RECURSE files RELATIVE "${PAGE_DIR}" "${PAGE_DIR}/*")
list(SORT files)

# Skip the work when neither the file list nor any file changed since the last run.
set(fingerprint "")
foreach(file IN LISTS files)
  file(SHA256 "${PAGE_DIR}/${file}" digest)
  string(APPEND fingerprint "${file} ${digest}\n")
endforeach()
set(stamp "${OUTPUT}.stamp")
if(EXISTS "${OUTPUT}" AND EXISTS "${stamp}")
  file(READ "${stamp}" previous)
  if(previous STREQUAL fingerprint)
    return()
  endif()
endif()

set(type_html "text/html; charset=utf-8")
set(type_js "text/javascript; charset=utf-8")
set(type_mjs "text/javascript; charset=utf-8")
set(type_css "text/css; charset=utf-8")
set(type_json "application/json")
set(type_svg "image/svg+xml")
set(type_png "image/png")
set(type_ico "image/x-icon")
set(type_webp "image/webp")
set(type_woff2 "font/woff2")
set(type_txt "text/plain; charset=utf-8")

function(content_type_of file out)
  string(REGEX MATCH "[^.]*$" extension "${file}")
  string(TOLOWER "${extension}" extension)
  if(DEFINED type_${extension})
    set(${out} "${type_${extension}}" PARENT_SCOPE)
  else()
    set(${out} "application/octet-stream" PARENT_SCOPE)
  endif()
endfunction()

# Standard Base64 (RFC 4648) of bytes given as lower-case hex digits.
function(base64_of_hex hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(text "")
  set(at 0)
  while(at LESS length)
    string(SUBSTRING "${hex}" ${at} 6 group)
    string(LENGTH "${group}" digits)
    math(EXPR value "0x${group} << ((6 - ${digits}) * 4)")
    math(EXPR characters "${digits} / 2 + 1")
    foreach(shift 18 12 6 0)
      if(characters GREATER 0)
        math(EXPR index "(${value} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 character)
        string(APPEND text "${character}")
        math(EXPR characters "${characters} - 1")
      else()
        string(APPEND text "=")
      endif()
    endforeach()
    math(EXPR at "${at} + 6")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The policy hash of the document's module script, checked against its integrity attribute.
file(READ "${PAGE_DIR}/index.html" document)
string(REGEX MATCH "<script[^>]*type=\"module\"[^>]*>" script_tag "${document}")
set(script_hash "")
if(script_tag)
  string(REGEX MATCH "src=\"[./]*([^\"]+)\"" ignored "${script_tag}")
  set(script_file "${CMAKE_MATCH_1}")
  if(NOT EXISTS "${PAGE_DIR}/${script_file}")
    message(FATAL_ERROR "embed_assets: the module script ${script_file} is not in ${PAGE_DIR}")
  endif()
  file(SHA256 "${PAGE_DIR}/${script_file}" digest)
  base64_of_hex("${digest}" digest)
  set(script_hash "'sha256-${digest}'")
  string(REGEX MATCH "integrity=\"([^\"]+)\"" ignored "${script_tag}")
  if(CMAKE_MATCH_1 AND NOT CMAKE_MATCH_1 STREQUAL "sha256-${digest}")
    message(FATAL_ERROR "embed_assets: ${script_file} has the digest sha256-${digest}, "
                        "but its script tag promises ${CMAKE_MATCH_1}")
  endif()
endif()

set(tables "")
set(rows "")
set(index 0)
foreach(file IN LISTS files)
  set(compressed "${OUTPUT}.br")
  execute_process(COMMAND "${BROTLI}" --best --stdout "${PAGE_DIR}/${file}"
                  OUTPUT_FILE "${compressed}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "embed_assets: brotli failed on ${file}")
  endif()
  file(SIZE "${PAGE_DIR}/${file}" raw_size)
  file(SIZE "${compressed}" compressed_size)
  file(READ "${compressed}" bytes HEX)
  string(REGEX REPLACE "(..)" "0x\\1," bytes "${bytes}")
  string(REGEX REPLACE "((0x..,){20})" "\\1\n" bytes "${bytes}")
  content_type_of("${file}" type)
  string(APPEND tables "constexpr unsigned char asset_${index}[] = {\n${bytes}\n};\n")
  string(APPEND rows "    {\"/${file}\", asset_${index}, ${raw_size}, \"${type}\"},\n")
  message(STATUS "embed_assets: /${file}: ${raw_size} bytes, ${compressed_size} compressed")
  math(EXPR index "${index} + 1")
endforeach()
file(REMOVE "${OUTPUT}.br")

file(WRITE "${OUTPUT}" "// Generated from ${PAGE_DIR} by tools/embed_assets.cmake; do not edit.
#include \"page_assets.hpp\"

namespace brindlecast {
namespace {

${tables}
constexpr PageAsset assets[] = {
${rows}};

} // namespace

const EmbeddedPage& embedded_page()
{
    static constexpr EmbeddedPage page { assets, \"${script_hash}\" };
    return page;
}

} // namespace brindlecast
")
file(WRITE "${stamp}" "${fingerprint}")
