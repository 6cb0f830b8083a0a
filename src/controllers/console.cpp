/*
 * Serves the console page, its own files and its libraries. ConsoleFiles turns an empty path into
 * index.html, ConsoleAsset maps the name to a file on disk, and ReadConsoleFile loads it whole.
 * Folders and files are looked up anew for each request, so nothing is cached here. An unknown
 * name and an unreadable file both end in the same 404.
 */
#include "controllers/console.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <utility>

#include "config/config.hpp"
#include "controllers/swagger.hpp"
#include "utils/mimetype/mimetype.hpp"

#ifndef VT_CONSOLE_SOURCE_DIR
#error "VT_CONSOLE_SOURCE_DIR names the console/ folder of the source tree"
#endif
#ifndef VT_CONSOLE_VENDOR_NAME
#error "VT_CONSOLE_VENDOR_NAME names the cache folder of the pinned console packages (scripts/common.sh)"
#endif

namespace controllers {

namespace {

namespace fs = std::filesystem;

// The library files the page loads, by the name it asks for, and their place inside node_modules.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kConsoleVendorFiles{{
    {"htm-preact.js", "htm/preact/standalone.module.js"},
    {"echarts.js", "echarts/dist/echarts.esm.min.mjs"},
    {"xterm.js", "@xterm/xterm/lib/xterm.mjs"},
    {"xterm.css", "@xterm/xterm/css/xterm.css"},
}};

// An empty file gives an empty string, which is still served; nothing is returned only when
// opening or reading fails.
std::optional<std::string> ReadConsoleFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return body;
}

}  // namespace

fs::path ConsoleDir() {
  if (std::string dir = config::Get("CONSOLE_DIR"); !dir.empty()) return dir;
  return VT_CONSOLE_SOURCE_DIR;
}

// The result is empty when neither the setting nor a cache folder exists; ConsoleAsset then finds
// no library file.
fs::path ConsoleVendorDir() {
  if (std::string dir = config::Get("CONSOLE_VENDOR_DIR"); !dir.empty()) return dir;
  const fs::path cache = ToolboxCacheDir();
  if (cache.empty()) return {};
  return cache / VT_CONSOLE_VENDOR_NAME / "node_modules";
}

std::optional<fs::path> ConsoleAsset(const fs::path& dir, const fs::path& vendorDir, std::string_view name) {
  if (name.starts_with("vendor/")) {
    // Drops the 7 characters of "vendor/". The rest is only compared with the table and never
    // joined to a path, so "vendor/echarts.js" leads to echarts/dist/echarts.esm.min.mjs and a
    // name outside the table leads nowhere.
    std::string_view file = name.substr(7);
    for (const auto& [asked, place] : kConsoleVendorFiles) {
      if (asked != file || vendorDir.empty()) continue;
      std::error_code ec;
      fs::path path = vendorDir / place;
      if (!fs::is_regular_file(path, ec)) return std::nullopt;
      return path;
    }
    return std::nullopt;
  }
  return SwaggerAsset(dir, name);
}

::Status ConsoleFiles(http::Context& c) {
  std::string page = c.Params("*");
  if (page.empty()) {
    if (auto moved = RedirectToFolder(c)) return *moved;
    page = "index.html";
  }
  c.Set("Content-Security-Policy", kConsoleCsp);
  c.Set("X-Content-Type-Options", "nosniff");
  c.Set("Referrer-Policy", "no-referrer");
  // The files change with a new checkout or set-up, not while a page is open: the browser asks again.
  c.Set("Cache-Control", "no-cache");
  auto file = ConsoleAsset(ConsoleDir(), ConsoleVendorDir(), page);
  std::optional<std::string> body = file ? ReadConsoleFile(*file) : std::nullopt;
  if (!body) {
    return std::unexpected(http::StatusError(404, "Cannot " + std::string(c.Method()) + " " + c.Path()));
  }
  // The type follows the requested name, not the file on disk: xterm.js is typed as .js although
  // it is stored as xterm.mjs.
  return c.Send(std::move(*body), mimetype::GetContentType(page));
}

}  // namespace controllers
