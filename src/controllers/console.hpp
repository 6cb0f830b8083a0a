#pragma once
// The operator console under /console/*: a one-page application whose own files (ES modules, the page,
// the style sheet) come from the folder of the setting CONSOLE_DIR, and whose libraries come from the npm
// packages that scripts/setup installs (setting CONSOLE_VENDOR_DIR, a node_modules folder) under the fixed
// names /console/vendor/<name>. Every answer carries a Content-Security-Policy that allows scripts from this
// origin only, so the pages hold no inline script.
#include <filesystem>
#include <optional>
#include <string_view>

#include "http/context.hpp"

namespace controllers {

::Status ConsoleFiles(http::Context& c);

// The folder of the console's own files: CONSOLE_DIR, else the console/ folder of the source tree the
// server was built from.
std::filesystem::path ConsoleDir();
// The node_modules folder of the console's libraries: CONSOLE_VENDOR_DIR, else the one scripts/setup
// installs into the user's cache folder.
std::filesystem::path ConsoleVendorDir();

// The file a path below /console/ names: "vendor/<name>" one of the few library files, anything else a
// plain file name of the console's folder (no folders, no dot files, nothing outside it).
std::optional<std::filesystem::path> ConsoleAsset(const std::filesystem::path& dir,
                                                  const std::filesystem::path& vendorDir,
                                                  std::string_view name);

// The policy the console's answers carry.
inline constexpr std::string_view kConsoleCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self'; font-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'self'";

}  // namespace controllers
