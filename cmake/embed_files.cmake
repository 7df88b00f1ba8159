cmake_minimum_required(VERSION 3.25)
# Writes OUTPUT, a C++ source that defines FUNCTION in NAMESPACE: the files of DIR (by file name, sorted)
# with their bytes, so they ship inside the binary.
#   cmake -DDIR=... -DOUTPUT=... -DNAMESPACE=... -DFUNCTION=... -DHEADER=... -P embed_files.cmake
file(GLOB files LIST_DIRECTORIES false "${DIR}/*")
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(f IN LISTS files)
  get_filename_component(name "${f}" NAME)
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "const char file${i}[] = {${bytes} 0};\n")
  string(APPEND entries "      {\"${name}\", std::string_view(file${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(CONFIGURE OUTPUT "${OUTPUT}.tmp" CONTENT "// Generated from ${DIR}; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {
@arrays@}  // namespace

const std::vector<EmbeddedFile>& ${FUNCTION}() {
  static const std::vector<EmbeddedFile> files{
@entries@  };
  return files;
}

}  // namespace ${NAMESPACE}
" @ONLY)
# Rewrite only on change, so an unchanged folder does not rebuild the service.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
