#pragma once
#include "http/context.hpp"

namespace controllers {

// The API documentation viewer under /swagger/*. No API description is registered with it.
::Status SwaggerViewer(http::Context& c);

}  // namespace controllers
