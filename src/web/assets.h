// The chat and knowledge pages, their scripts and styles, and the Markdown
// and sanitiser libraries, built into the binary.
#pragma once

#include <string_view>

namespace web {

struct Asset {
  std::string_view name;  // file name
  std::string_view type;  // Content-Type
  std::string_view body;
};

// The asset served at `path` ("/", "/knowledge", "/assets/<file>"), or nullptr.
const Asset* FindPage(std::string_view path);

}  // namespace web
