/*
 * Maps the web server's URL paths to files compiled into the binary and pairs each file with a
 * Content-Type chosen from its extension. The lookup table is built once, on the first call.
 */
#include "web/assets.h"

#include <array>

#include "web/assets_gen.h"

namespace web {

namespace {
std::string_view TypeOf(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  // Any other extension is served as opaque bytes.
  return "application/octet-stream";
}
}  // namespace

const Asset* FindPage(std::string_view path) {
  // A function-local static is initialised exactly once, even if the first calls happen
  // concurrently, and is only read after that.
  static const auto assets = [] {
    std::array<Asset, embedded::kFiles.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = Asset{embedded::kFiles[i].first, TypeOf(embedded::kFiles[i].first), embedded::kFiles[i].second};
    }
    return out;
  }();
  std::string_view name;
  if (path == "/" || path == "/index.html") {
    name = "index.html";
  } else if (path == "/knowledge") {
    name = "knowledge.html";
  } else if (path.starts_with("/assets/")) {
    // Eight is the length of "/assets/". HTML files are refused here, so each page is reachable
    // only through its own route.
    name = path.substr(8);
    if (name.ends_with(".html")) return nullptr;
  } else {
    return nullptr;
  }
  // This is a linear scan over the embedded files; a name that matches nothing gives nullptr, just
  // like an unknown route.
  for (const Asset& a : assets) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace web
