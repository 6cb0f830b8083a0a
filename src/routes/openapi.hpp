#pragma once
// The API description of every route (src/routes/openapi.yaml), as the JSON text that the build makes of
// it. Served at /swagger/doc.json.
#include <string_view>

namespace routes {

std::string_view OpenApiJson();

}  // namespace routes
