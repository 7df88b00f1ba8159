// The folder templates/ of this package, compiled into the binary by the build (cmake/embed_files.cmake).
#pragma once

#include <string_view>
#include <vector>

namespace email {

struct EmbeddedFile {
  std::string_view name;  // the file name, without the folder
  std::string_view text;
};

// Every file of the folder, by name.
const std::vector<EmbeddedFile>& templateFileSystem();

}  // namespace email
