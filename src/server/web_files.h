// The console's files, embedded into the binary at build time from the web folder beside this header.
#pragma once

#include <span>
#include <string_view>

namespace server {

struct EmbeddedFile {
  std::string_view name;  // path below the web folder, "/"-separated, no leading slash
  std::string_view data;
};

// Every file of the web folder, sorted by name.
std::span<const EmbeddedFile> WebFiles();

}  // namespace server
