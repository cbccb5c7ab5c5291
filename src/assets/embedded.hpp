// One file compiled into the program by cmake/assets.cmake (morvane_embed).
#pragma once

#include <string_view>

namespace assets {

struct EmbeddedFile {
  std::string_view name;   // the name given to morvane_embed
  std::string_view bytes;  // the file's bytes, in the program's read-only data
};

}  // namespace assets
