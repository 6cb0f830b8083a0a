#pragma once
// The auto-update configuration endpoints of the /api group: packages, Cellix versions, rules, special
// rules, and the generated workbooks.
#include <optional>
#include <string>
#include <string_view>

#include "http/context.hpp"
#include "http/router.hpp"

namespace controllers {

::Status GetAutoUpdateConfigOption(http::Context& c);
::Status GetAutoUpdatePackageInfo(http::Context& c);
::Status CreateAutoUpdatePackageInfo(http::Context& c);
::Status UpdateAutoUpdatePackageInfo(http::Context& c);
::Status DeleteAutoUpdatePackageInfo(http::Context& c);
::Status GetAutoUpdateCellixVersion(http::Context& c);
::Status UpdateAutoUpdateCellixVersion(http::Context& c);
::Status DeleteAutoUpdateCellixVersion(http::Context& c);
::Status GetAutoUpdateConfig(http::Context& c);
::Status UpdateAutoUpdateConfig(http::Context& c);
::Status DeleteAutoUpdateConfig(http::Context& c);
::Status CreateAutoUpdateSpecialConfig(http::Context& c);
::Status DeleteAutoUpdateSpecialConfig(http::Context& c);

// GET /autoUpdateConfig/configFile?page=&size=
::Status GetAutoUpdateConfigFileInfo(http::Context& c);
// POST /autoUpdateConfig/configFile/create
::Status CreateAutoUpdateConfigFile(http::Context& c);
// GET /autoUpdateConfig/configFile/download/:fileName (the name in URL-safe Base64 without padding)
::Status DownloadAutoUpdateConfigFile(http::Context& c);

// Registers every route above on the group, in the route table's order.
void RegisterAutoUpdateRoutes(http::Group& api);

// Helpers with their own tests.
// URL-safe Base64 without padding; nothing for any other text.
std::optional<std::string> DecodeBase64URLRaw(std::string_view text);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX: safe inside a header and valid as an RFC 5987 value.
std::string EscapeFileName(std::string_view name);
// A decimal integer the way the page and size parameters are read; the error is the parser's text.
Result<int64_t> ParseDecimal(std::string_view text);

}  // namespace controllers
