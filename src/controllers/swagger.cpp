#include "controllers/swagger.hpp"

namespace controllers {

namespace {

constexpr std::string_view kIndex = R"(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>vorra-toolbox API</title></head>
<body>
<h1>vorra-toolbox API</h1>
<p>No API description document is registered with this viewer.</p>
</body>
</html>
)";

}  // namespace

::Status SwaggerViewer(http::Context& c) {
  std::string page = c.Params("*");
  if (page.empty() || page == "index.html") return c.Send(std::string(kIndex), "text/html; charset=utf-8");
  return std::unexpected(http::StatusError(404, "Cannot " + std::string(c.Method()) + " " + c.Path()));
}

}  // namespace controllers
