// The API description against the route table, and the viewer's file serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <boost/json/parse.hpp>

#include "controllers/console.hpp"
#include "controllers/swagger.hpp"
#include "http/router.hpp"
#include "routes/openapi.hpp"
#include "routes/routes.hpp"
#include "support/test_env.hpp"

namespace {

namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;

// "GET /api/x/{}" for comparison: every path parameter (":name", "{name}", the trailing "*") becomes "{}".
std::string OperationKey(std::string method, std::string_view path) {
  // The router side gives "GET" and the document "get"; one case makes their keys equal.
  std::transform(method.begin(), method.end(), method.begin(), ::toupper);
  std::string out = method + " ";
  for (std::string_view seg : http::SplitPath(path)) {
    out += "/";
    // Names are left out so that ":id" and "{name}" at the same place still meet under one key.
    // DescribesExactlyTheRegisteredRoutes compares the names afterwards.
    bool param = seg == "*" || seg.starts_with(':') || (seg.starts_with('{') && seg.ends_with('}'));
    out += param ? std::string("{}") : std::string(seg);
  }
  return out;
}

// The path parameter names in order ("*" stays unnamed) and the operation as written where it comes from.
struct Operation {
  std::vector<std::string> names;
  std::string shown;
};
// By OperationKey.
using Operations = std::map<std::string, Operation>;

// Reads the operations from a real App filled by SetupRoutes, so a newly registered route is
// covered without a change here.
Operations RouterOperations() {
  http::App app;
  routes::SetupRoutes(app);
  Operations out;
  for (const auto& layer : app.Routes()) {
    // A layer without a method of its own is listed as "ANY".
    std::string method = layer->Method() ? std::string(bhttp::to_string(*layer->Method())) : "ANY";
    const std::string pattern = layer->Pattern();
    Operation op{.names = {}, .shown = method + " " + pattern};
    for (std::string_view seg : http::SplitPath(pattern)) {
      if (seg.starts_with(':')) op.names.emplace_back(seg.substr(1));
    }
    // emplace keeps the first entry for a key, so a repeated registration changes nothing.
    out.emplace(OperationKey(method, pattern), op);  // the viewer is registered twice
  }
  return out;
}

// Parses the text anew on each call. Malformed JSON, or a top level that is no object, throws and
// so fails the test that asked for it.
boost::json::object Document() {
  return boost::json::parse(routes::OpenApiJson()).as_object();
}

Operations DocumentOperations() {
  Operations out;
  const boost::json::object doc = Document();
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      // These keys of an OpenAPI path item describe the path as a whole and are not methods.
      if (method == "parameters" || method == "summary" || method == "description") continue;
      std::string upper(method);
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      Operation o{.names = {}, .shown = upper + " " + std::string(path)};
      for (std::string_view seg : http::SplitPath(path)) {
        // The file routes' trailing "*" has no name in the router.
        bool wildcard =
            path.ends_with(seg) && (path.starts_with("/swagger/") || path.starts_with("/console/"));
        // Takes the braces off: "{id}" has four characters, and the two from position 1 are "id".
        if (seg.starts_with('{') && !wildcard) o.names.emplace_back(seg.substr(1, seg.size() - 2));
      }
      out.emplace(OperationKey(std::string(method), path), o);
    }
  }
  return out;
}

// Puts each operation on an indented line of its own, so a failure can be read as a list.
std::string Listing(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += "\n  " + k;
  return out;
}

// Both ways: every registered route is described, and every described operation is registered. The
// failure lists the exact operations on each side.
TEST(OpenApi, DescribesExactlyTheRegisteredRoutes) {
  Operations routes = RouterOperations();
  Operations described = DocumentOperations();
  std::vector<std::string> undescribed, unregistered;
  // Collects all differences before checking, so that one run shows every missing operation and
  // not just the first.
  for (const auto& [key, op] : routes) {
    if (!described.contains(key)) undescribed.push_back(op.shown);
  }
  for (const auto& [key, op] : described) {
    if (!routes.contains(key)) unregistered.push_back(op.shown);
  }
  EXPECT_TRUE(undescribed.empty()) << "registered routes missing from src/routes/openapi.yaml:"
                                   << Listing(undescribed);
  EXPECT_TRUE(unregistered.empty()) << "described operations that no route registers:"
                                    << Listing(unregistered);
  // The keys hide parameter names, so a route with ":id" described as "{name}" would pass the two
  // checks above. Operations found on one side only are skipped here, having been reported
  // already.
  for (const auto& [key, op] : routes) {
    auto it = described.find(key);
    if (it != described.end()) {
      EXPECT_EQ(it->second.names, op.names) << "path parameter names of " << op.shown;
    }
  }
}

// Public routes say so; every other /api route needs the Bearer token.
TEST(OpenApi, SecurityFollowsTheAccessCheck) {
  // Written as OperationKey builds them, with the method in capitals. A new public /api route has
  // to be added here as well as in the document.
  const std::set<std::string> publicApi = {"POST /api/auth/login", "GET /api/auth/session",
                                           "POST /api/auth/refresh", "GET /api/auth/config"};
  boost::json::object doc = Document();
  ASSERT_TRUE(doc.at("components").at("securitySchemes").as_object().contains("bearerAuth"));
  // Gathers the operationIds, which OpenAPI requires to be unique across the whole document.
  std::set<std::string> ids;
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      if (method == "parameters") continue;
      std::string key = OperationKey(std::string(method), path);
      const auto& o = op.as_object();
      // In OpenAPI an empty "security" list on an operation lifts the document-wide requirement,
      // while a missing list inherits it. Only a list that is present and empty counts as open.
      bool open = o.contains("security") && o.at("security").as_array().empty();
      // Paths outside /api/, such as the viewer's, count as unchecked and must therefore be marked
      // open.
      bool checked = path.starts_with("/api/") && !publicApi.contains(key);
      EXPECT_EQ(open, !checked) << key;
      if (checked) {
        EXPECT_TRUE(o.at("responses").as_object().contains("401")) << key << " documents no 401";
      }
      // insert() reports false in "second" when the id is there already, so the failure names the
      // later of two operations that share one.
      EXPECT_TRUE(ids.insert(std::string(o.at("operationId").as_string())).second) << key;
    }
  }
}

// The parts of a response that the file tests compare, copied out so that they outlive the request
// and its context.
struct OpenapiAnswer {
  unsigned status = 0;
  std::string body, contentType, location, csp;
};

// Runs one GET through the App in this process, without a socket.
OpenapiAnswer OpenapiGet(const http::App& app, std::string target) {
  http::Request req(bhttp::verb::get, target, 11);
  http::Context ctx(req, "127.0.0.1:1");
  ::Status st = app.Handle(ctx);
  // An error that a chain returns has not become a response at this point, so its status is worked
  // out from the error and the other fields stay empty.
  if (!st) return {http::ErrorStatus(st.error()), "", "", "", ""};
  return {ctx.ResponseStatus(), ctx.Response().body(), std::string(ctx.ResponseHeader("Content-Type")),
          std::string(ctx.ResponseHeader("Location")),
          std::string(ctx.ResponseHeader("Content-Security-Policy"))};
}

// A chain that may block (a store, the platform, the identity service) must run on the handler pool: on
// the I/O thread it would stall every connection of that thread. Chains that only read memory stay there.
TEST(RouteThreads, OnlyMemoryChainsRunOnTheIoThread) {
  struct Case {
    bhttp::verb method;
    std::string path;
    // Passed to SetupRoutes as an option; it decides whether the site list is read from memory or
    // from Redis.
    bool deviceDirectory;
    bool blocking;
  };
  // The site list appears twice with the same path: without the device directory it may stay on
  // the I/O thread, with it it must not.
  const std::vector<Case> cases = {
      {bhttp::verb::get, "/ping", false, false},
      {bhttp::verb::get, "/healthz", false, false},
      {bhttp::verb::get, "/api/auth/config", false, false},
      {bhttp::verb::get, "/api/xlog/manage/siteList", false, false},
      {bhttp::verb::get, "/api/xlog/manage/siteList", true, true},  // read from Redis
      {bhttp::verb::post, "/api/xlog/terminal/u1", false, true},    // waits for the device
      {bhttp::verb::get, "/api/batchDownload/manage/list", false, true},
      {bhttp::verb::get, "/api/backgroundTask/info", false, true},
      {bhttp::verb::post, "/api/auth/login", false, true},
      {bhttp::verb::get, "/api/auth/session", false, true},
      {bhttp::verb::get, "/readyz", false, true},
      {bhttp::verb::get, "/metrics", false, true},  // asks Redis for the task stream's length
  };
  for (const auto& tc : cases) {
    // A new App for each case, because the option is given when the routes are set up.
    http::App app;
    routes::SetupRoutes(app, {.deviceDirectory = tc.deviceDirectory});
    // Only the route table is asked; no request is sent, so the stores need not be there.
    EXPECT_EQ(app.Blocking(tc.method, tc.path), tc.blocking)
        << bhttp::to_string(tc.method) << " " << tc.path << " directory=" << tc.deviceDirectory;
  }
}

// Builds a small package folder with one proper file, a hidden file and a link that leads out of
// it, next to a file that must stay out of reach.
class SwaggerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    dir_ = root_ / "dist";
    fs::create_directories(dir_);
    std::ofstream(dir_ / "swagger-ui.css") << "body{}";
    std::ofstream(dir_ / ".hidden") << "secret";
    std::ofstream(root_ / "outside.txt") << "secret";
    // The link's name looks like any file in the folder; only following it shows that the target
    // lies outside.
    fs::create_symlink(root_ / "outside.txt", dir_ / "link.txt");
    // Set before SetupRoutes and kept until TearDown, so the variable is there both while the
    // routes are made and while requests are answered.
    setenv("SWAGGER_UI_DIR", dir_.c_str(), 1);
    routes::SetupRoutes(app_);
  }
  // The environment belongs to the whole process, so a value left behind would reach the tests
  // that run later.
  void TearDown() override { unsetenv("SWAGGER_UI_DIR"); }
  // Declared first and so destroyed last: the folder outlives the App that serves from it.
  testenv::TempDir tmp_;
  fs::path root_, dir_;
  http::App app_;
};

TEST_F(SwaggerFiles, ServesThePageTheDocumentAndThePackageFilesOnly) {
  struct Case {
    std::string target;
    unsigned status;
    std::string bodyStart;
  };
  // The refused targets cover a missing file, a hidden one, a step upwards in plain form and with
  // an encoded slash, a subfolder, and the link.
  const std::vector<Case> cases = {
      {"/swagger/", 200, "<!DOCTYPE html>"},     {"/swagger/index.html", 200, "<!DOCTYPE html>"},
      {"/swagger/doc.json", 200, "{"},           {"/swagger/swagger-ui.css", 200, "body{}"},
      {"/swagger/missing.js", 404, ""},          {"/swagger/.hidden", 404, ""},
      {"/swagger/../outside.txt", 404, ""},      {"/swagger/..%2Foutside.txt", 404, ""},
      {"/swagger/dist/swagger-ui.css", 404, ""}, {"/swagger/link.txt", 404, ""},  // a link out of the folder
  };
  for (const auto& tc : cases) {
    OpenapiAnswer a = OpenapiGet(app_, tc.target);
    EXPECT_EQ(a.status, tc.status) << tc.target;
    // Every text starts with the empty string, so the 404 rows check nothing but the status.
    EXPECT_TRUE(a.body.starts_with(tc.bodyStart)) << tc.target << ": " << a.body.substr(0, 80);
  }
  // The document must be served unchanged, byte for byte.
  EXPECT_EQ(OpenapiGet(app_, "/swagger/doc.json").body, routes::OpenApiJson());
  // Only the beginning is compared, which leaves room for a character set after the type.
  EXPECT_TRUE(OpenapiGet(app_, "/swagger/swagger-ui.css").contentType.starts_with("text/css"));
  // The target is relative: a browser at /swagger resolves "swagger/" to /swagger/, and behind a
  // proxy prefix, say /x/swagger, to /x/swagger/. The final slash is needed for the page's
  // relative links to stay inside the folder.
  OpenapiAnswer bare = OpenapiGet(app_, "/swagger");
  EXPECT_EQ(bare.status, 301u);
  EXPECT_EQ(bare.location, "swagger/");
}

TEST(SwaggerAsset, AcceptsOnlyPlainFileNamesInsideTheFolder) {
  // With no folder given there is nothing to serve, even for a proper file name.
  EXPECT_FALSE(controllers::SwaggerAsset({}, "swagger-ui.css"));
  // Covers empty and dot-only names, both kinds of slash, and dots still in percent-encoded form.
  for (std::string_view name : {"", ".", "..", "../etc/passwd", "a/b", "a\\b", "%2e%2e"}) {
    EXPECT_FALSE(controllers::SwaggerAsset("/tmp", name)) << name;
  }
}

// The console: its own folder's plain files, the fixed library names of the vendor folder, and the policy.
class ConsoleFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / "console");
    // The library lies deep in the vendor folder, while its public address is the flat name
    // htm-preact.js.
    fs::create_directories(root_ / "modules" / "htm" / "preact");
    std::ofstream(root_ / "console" / "index.html") << "<!DOCTYPE html>";
    std::ofstream(root_ / "console" / "api.js") << "export const x = 1;";
    std::ofstream(root_ / "console" / ".hidden") << "secret";
    std::ofstream(root_ / "modules" / "htm" / "preact" / "standalone.module.js") << "export{}";
    // Exists in the vendor folder but is not among the fixed library names, so a 404 for it shows
    // that the folder is not served by path.
    std::ofstream(root_ / "modules" / "secret.js") << "secret";
    setenv("CONSOLE_DIR", (root_ / "console").c_str(), 1);
    setenv("CONSOLE_VENDOR_DIR", (root_ / "modules").c_str(), 1);
    routes::SetupRoutes(app_);
  }
  void TearDown() override {
    // Both variables are process-wide and must go, or later tests would see folders that no longer
    // exist.
    unsetenv("CONSOLE_DIR");
    unsetenv("CONSOLE_VENDOR_DIR");
  }
  testenv::TempDir tmp_;
  fs::path root_;
  http::App app_;
};

TEST_F(ConsoleFilesTest, ServesItsFilesAndTheNamedLibrariesOnlyUnderThePolicy) {
  struct Case {
    std::string target;
    unsigned status;
    std::string bodyStart, type;
  };
  // A vendor address is looked up by name: htm-preact.js is found although no file is called that,
  // and secret.js is refused although the file is there.
  const std::vector<Case> cases = {
      {"/console/", 200, "<!DOCTYPE html>", "text/html"},
      {"/console/index.html", 200, "<!DOCTYPE html>", "text/html"},
      {"/console/api.js", 200, "export const", "javascript"},
      {"/console/vendor/htm-preact.js", 200, "export{}", "javascript"},
      {"/console/vendor/xterm.js", 404, "", ""},  // named, but not installed
      {"/console/vendor/secret.js", 404, "", ""},
      {"/console/vendor/../modules/secret.js", 404, "", ""},
      {"/console/vendor/..%2Fsecret.js", 404, "", ""},
      {"/console/.hidden", 404, "", ""},
      {"/console/../console/index.html", 404, "", ""},
      {"/console/a/api.js", 404, "", ""},
  };
  for (const auto& tc : cases) {
    OpenapiAnswer a = OpenapiGet(app_, tc.target);
    EXPECT_EQ(a.status, tc.status) << tc.target;
    EXPECT_TRUE(a.body.starts_with(tc.bodyStart)) << tc.target << ": " << a.body.substr(0, 80);
    // Searching for an empty type succeeds at position 0, so refused targets pass this line
    // whatever type they carry.
    EXPECT_NE(a.contentType.find(tc.type), std::string::npos) << tc.target << ": " << a.contentType;
    // The policy is asserted on served files only; OpenapiGet leaves the field empty when the
    // chain returns an error.
    if (a.status == 200) {
      EXPECT_EQ(a.csp, controllers::kConsoleCsp) << tc.target;
    }
  }
  // Same relative redirect as for the viewer: "console/" leads from /console to /console/.
  OpenapiAnswer bare = OpenapiGet(app_, "/console");
  EXPECT_EQ(bare.status, 301u);
  EXPECT_EQ(bare.location, "console/");
}

}  // namespace
