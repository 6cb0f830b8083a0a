#pragma once
#include "http/context.hpp"

namespace middleware {

// Logs every request ("请求" with its path) at Info, then passes it on.
::Status RequestLog(http::Context& c);

}  // namespace middleware
