#pragma once
// The API documentation viewer under /swagger/*: Swagger UI's files from the folder of the installed
// npm package swagger-ui-dist (setting SWAGGER_UI_DIR), our own index page, and the API description at
// /swagger/doc.json. Everything is served from this process, so the viewer works without network access.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace controllers {

// The viewer's handler; `openApiJson` (text that lives as long as the process) is served as doc.json.
http::Handler SwaggerViewer(std::string_view openApiJson);
::Status ServeSwagger(http::Context& c, std::string_view openApiJson);

// The project's folder in the user's cache ($XDG_CACHE_HOME, else ~/.cache, then "vorra-toolbox"), where
// scripts/setup installs the pinned npm packages; empty when neither variable is set.
std::filesystem::path ToolboxCacheDir();

// The folder of the viewer's files: SWAGGER_UI_DIR, else the package that scripts/setup installs into
// the user's cache folder.
std::filesystem::path SwaggerUiDir();

// The file under `dir` that `name` (the rest of the path after /swagger/) names, or nothing when the
// name is not a plain file name of that folder: no folders, no dot files, nothing outside `dir`.
std::optional<std::filesystem::path> SwaggerAsset(const std::filesystem::path& dir, std::string_view name);

// A page of files served under a folder (the viewer, the console) is asked for without its trailing "/":
// answers 301 to the folder form, which the page's relative links need. Nothing when the address has it.
std::optional<::Status> RedirectToFolder(http::Context& c);

}  // namespace controllers
