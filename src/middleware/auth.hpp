#pragma once
#include <string>
#include <vector>

#include "http/context.hpp"

namespace middleware {

// The access check of the /api group: a Bearer token in "Authorization". Rejections are JSON objects
// {"code": <status>, "msg": "..."}, not the response envelope.
http::Handler AuthMiddleware(std::vector<std::string> roles);

// Writes a rejection of the access check.
::Status Reject(http::Context& c, unsigned status, std::string_view msg);

}  // namespace middleware
