# Writes OUTPUT, a C++ file holding the files of FILES ("|"-separated
# paths) as byte arrays, found by their base names through
# web::detail::find_asset, each but the page and the gzip forms with its
# versioned name (web/asset_names.cmake).  Run at build time:
#   cmake -DOUTPUT=... -DFILES=... -P
include(${CMAKE_CURRENT_LIST_DIR}/asset_names.cmake)
string(REPLACE "|" ";" files "${FILES}")
set(arrays "")
set(entries "")
set(index 0)
foreach(path IN LISTS files)
  get_filename_component(name "${path}" NAME)
  set(versioned "nullptr")
  if(NOT name MATCHES "\\.gz$" AND NOT name STREQUAL "index.html")
    nimbulog_versioned_name("${path}" versioned)
    set(versioned "\"${versioned}\"")
  endif()
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Short lines keep compilers and editors at ease.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char asset_${index}[] = {\n${bytes}0x00};\n")
  string(APPEND entries "    {\"${name}\", ${versioned}, asset_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Generated from the page's files by web/embed_assets.cmake; do not edit.
#include <array>
#include <span>
#include <string_view>

#include \"web/web_internal.h\"

namespace web::detail {

namespace {

${arrays}
const std::array<asset, ${index}> assets{{
${entries}}};

}  // namespace

std::span<const asset> all_assets() { return assets; }

const asset *find_asset(std::string_view name) {
    for (const asset &a : assets)
        if (name == a.name) return &a;
    return nullptr;
}

}  // namespace web::detail
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
