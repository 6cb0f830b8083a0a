/*
 * Serves the API viewer from three sources: an index page built into the program, the API
 * description handed in at start, and the files of an installed package. ServeSwagger picks the
 * source by the rest of the path after the mount point. Package files pass through SwaggerUiDir to
 * find the folder, SwaggerAsset to check the name and FileCache to get the content. A failure in
 * that chain ends in the same 404. The cache is the only shared state that changes, and a mutex
 * guards it.
 */
#include "controllers/swagger.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "config/config.hpp"
#include "utils/mimetype/mimetype.hpp"

#ifndef VT_SWAGGER_UI_VERSION
#error "VT_SWAGGER_UI_VERSION names the pinned swagger-ui-dist (scripts/common.sh)"
#endif

namespace controllers {

namespace {

namespace fs = std::filesystem;

// Our own page instead of the package's index.html, whose initializer loads a sample document from the
// internet. Links are relative so that the page also works behind a forwarder that adds a path prefix.
constexpr std::string_view kIndex = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>vorra-toolbox API</title>
<link rel="stylesheet" href="swagger-ui.css">
<link rel="icon" type="image/png" href="favicon-32x32.png" sizes="32x32">
</head>
<body>
<div id="swagger-ui"></div>
<script src="swagger-ui-bundle.js"></script>
<script src="swagger-ui-standalone-preset.js"></script>
<script>
window.ui = SwaggerUIBundle({
  url: "doc.json",
  dom_id: "#swagger-ui",
  deepLinking: true,
  validatorUrl: null,
  presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
  layout: "StandaloneLayout",
});
</script>
</body>
</html>
)";

::Status NotFound(http::Context& c) {
  return std::unexpected(http::StatusError(404, "Cannot " + std::string(c.Method()) + " " + c.Path()));
}

// Accepts ASCII letters, digits, dot, hyphen and underscore, without a leading dot. So
// "swagger-ui.css" passes, while "..", ".npmrc" and "a/b.js" do not: the first two start with a
// dot, the last contains a slash.
bool PlainFileName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
              ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

// The package's files do not change while the server runs; each is read once and kept.
class FileCache {
 public:
  std::shared_ptr<const std::string> Read(const fs::path& path) {
    // The lock is held during the disk read too, so two first requests for one file read it once;
    // the others wait meanwhile.
    std::lock_guard lock(mu_);
    if (auto it = files_.find(path.string()); it != files_.end()) return it->second;
    std::ifstream in(path, std::ios::binary);
    // A failure is not stored, so a file that appears later is found by the next request.
    if (!in) return nullptr;
    auto body = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in),
                                                    std::istreambuf_iterator<char>());
    // A read that broke off must not be stored, or the partial content would be served until the
    // process ends.
    if (in.bad()) return nullptr;
    files_.emplace(path.string(), body);
    // The caller shares ownership of constant text, so it can use it after the lock is released.
    return body;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
};

// The single cache of the process, created on first use; C++ makes that creation happen once even
// when threads race.
FileCache& Files() {
  static FileCache cache;
  return cache;
}

}  // namespace

fs::path ToolboxCacheDir() {
  fs::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    cache = fs::path(home) / ".cache";
  } else {
    return {};
  }
  return cache / "vorra-toolbox";
}

fs::path SwaggerUiDir() {
  // The setting wins and is used as given, without a check that the folder exists; SwaggerAsset
  // finds that out per file.
  if (std::string dir = config::Get("SWAGGER_UI_DIR"); !dir.empty()) return dir;
  const fs::path cache = ToolboxCacheDir();
  if (cache.empty()) return {};
  // The version is part of the folder name, so a build pinned to another version looks in another
  // folder and never mixes the two.
  return cache / ("swagger-ui-dist-" VT_SWAGGER_UI_VERSION) / "node_modules" / "swagger-ui-dist";
}

std::optional<fs::path> SwaggerAsset(const fs::path& dir, std::string_view name) {
  if (dir.empty() || !PlainFileName(name)) return std::nullopt;
  std::error_code ec;
  // The folder is resolved as well as the file. Otherwise a folder reached through a symbolic link
  // would never equal the file's resolved parent, and each file would be refused.
  fs::path base = fs::weakly_canonical(dir, ec);
  if (ec) return std::nullopt;
  fs::path file = fs::weakly_canonical(base / name, ec);
  // A symbolic link inside the folder must not lead out of it either.
  if (ec || file.parent_path() != base || !fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::optional<::Status> RedirectToFolder(http::Context& c) {
  std::string_view path = c.Path();
  if (!path.empty() && path.back() == '/') return std::nullopt;
  // Only the last segment goes into the address: for "/tools/swagger" it is "swagger/", which a
  // browser resolves to "/tools/swagger/". Being relative, it keeps a prefix that a forwarder
  // added. Without any slash, rfind gives npos, and adding 1 wraps to 0, so the whole path is
  // taken.
  std::string_view base = path.substr(path.rfind('/') + 1);
  c.Set("Location", std::string(base) + "/");
  return c.Status(301).SendString("");
}

http::Handler SwaggerViewer(std::string_view openApiJson) {
  return [openApiJson](http::Context& c) { return ServeSwagger(c, openApiJson); };
}

::Status ServeSwagger(http::Context& c, std::string_view openApiJson) {
  std::string page = c.Params("*");
  // An empty rest means either "/swagger" or "/swagger/"; only the first is redirected, the second
  // goes on to the index page.
  if (page.empty()) {
    if (auto moved = RedirectToFolder(c)) return *moved;
  }
  // These two names are answered before the folder is looked at, so the package's own index.html
  // is never served and both work without the package.
  if (page.empty() || page == "index.html") return c.Send(std::string(kIndex), "text/html; charset=utf-8");
  if (page == "doc.json") return c.Send(std::string(openApiJson), "application/json");
  auto file = SwaggerAsset(SwaggerUiDir(), page);
  if (!file) return NotFound(c);
  auto body = Files().Read(*file);
  if (!body) return NotFound(c);
  // The content type follows the requested name, not the file that a symbolic link may have led
  // to.
  return c.Send(*body, mimetype::GetContentType(page));
}

}  // namespace controllers
