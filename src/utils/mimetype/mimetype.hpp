#pragma once
// Content type of a file from its name: the host's MIME registry first (/etc/mime.types), then our own
// table, then "application/octet-stream".
#include <string>
#include <string_view>
#include <unordered_map>

namespace mimetype {

// Extension (lower case, with its dot) to content type, for what the host registry does not know.
const std::unordered_map<std::string_view, std::string_view>& extraMIMETypes();

std::string GetContentType(std::string_view name);

// The host registry's answer for a lower-case extension with its dot, or "" when it has none.
std::string hostTypeByExtension(std::string_view ext);

}  // namespace mimetype
