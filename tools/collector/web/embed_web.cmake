# Writes web_assets.cpp: each file of the web view as a byte array.
# cmake -DOUTPUT=file.cpp -DSOURCE_DIR=dir "-DASSETS=/url|file|type,..." -P embed_web.cmake
# (the list itself lives in CMakeLists.txt beside this file)
string(REPLACE "," ";" assets "${ASSETS}")

set(arrays "")
set(table "")
set(index 0)
foreach(asset IN LISTS assets)
  string(REPLACE "|" ";" parts "${asset}")
  list(GET parts 0 url)
  list(GET parts 1 file)
  list(GET parts 2 type)
  file(READ "${SOURCE_DIR}/${file}" bytes HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
  string(APPEND arrays "const char asset${index}[] = {${bytes}};\n")
  string(APPEND table "    {\"${url}\", \"${type}; charset=utf-8\", std::string_view(asset${index}, sizeof asset${index})},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated from tools/collector/web by embed_web.cmake.
#include \"web/web_assets.h\"

namespace wcrash::collector {

namespace {

${arrays}
const WebAsset assets[] = {
${table}};

}  // namespace

const WebAsset* findWebAsset(std::string_view path) {
    for (const WebAsset& asset : assets) {
        if (asset.path == path) return &asset;
    }
    return nullptr;
}

}  // namespace wcrash::collector
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
