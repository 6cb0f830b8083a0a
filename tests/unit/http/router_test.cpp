/*
 * Drives the router and the JSON answer helpers in process, with no socket. Dispatch builds a
 * request and its context, passes them through App::Handle and hands both back with the returned
 * status, so a test can check what the handlers recorded, what the response holds and which error
 * came out. EnvelopeOf builds on it: it mounts one handler, sends one GET and takes the answer's
 * JSON apart. Layers take effect in the order they were registered, so the order of the Use, Group
 * and route calls in a test is part of what it checks.
 */
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "controllers/response.hpp"
#include "http/router.hpp"

namespace {

namespace bhttp = boost::beast::http;

// Lives on the heap so that req keeps its address for as long as ctx, which is built from it,
// exists. Members are destroyed in reverse order, so ctx goes before req; keep req declared first.
struct RouterCall {
  http::Request req;
  std::unique_ptr<http::Context> ctx;
  ::Status result;
};

std::unique_ptr<RouterCall> Dispatch(const http::App& app, bhttp::verb verb, std::string target,
                                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto call = std::make_unique<RouterCall>();
  // 11 is Beast's notation for HTTP/1.1.
  call->req = http::Request(verb, target, 11);
  // set replaces a field of the same name, so this helper cannot send a header twice; a test that
  // needs duplicates builds its request by hand with insert.
  for (auto& [k, v] : headers) call->req.set(k, v);
  call->ctx = std::make_unique<http::Context>(call->req, "127.0.0.1:1");
  call->result = app.Handle(*call->ctx);
  return call;
}

TEST(Router, MatchesInRegistrationOrderThroughMiddleware) {
  http::App app;
  std::vector<std::string> trail;
  // The first layer leaves its mark before calling Next, so the trail shows the order in which
  // layers were entered.
  app.Use([&](http::Context& c) {
    trail.push_back("log");
    return c.Next();
  });
  app.Get("/public", [&](http::Context& c) {
    trail.push_back("public");
    return c.SendString("ok");
  });
  auto api = app.Group("/api", [&](http::Context& c) -> ::Status {
    trail.push_back("check");
    // Returning without calling Next ends the chain here: the route behind the check never runs
    // and the 401 stands as the answer.
    if (c.Get("Authorization").empty()) return c.Status(401).SendString("no");
    return c.Next();
  });
  api.Get("/items/:id", [&](http::Context& c) {
    trail.push_back("item " + c.Params("id"));
    return c.SendString("item");
  });
  // A route registered before the group's check is not behind it.
  app.Post("/api/open", [&](http::Context& c) { return c.SendString("open"); });

  trail.clear();
  Dispatch(app, bhttp::verb::get, "/public");
  EXPECT_EQ(trail, (std::vector<std::string>{"log", "public"}));

  trail.clear();
  auto denied = Dispatch(app, bhttp::verb::get, "/api/items/7");
  EXPECT_EQ(trail, (std::vector<std::string>{"log", "check"}));
  EXPECT_EQ(denied->ctx->ResponseStatus(), 401u);

  trail.clear();
  // The path parameter arrives percent-decoded, "a%20b" as "a b", and the query string takes no
  // part in matching the path.
  Dispatch(app, bhttp::verb::get, "/api/items/a%20b?x=1", {{"Authorization", "t"}});
  EXPECT_EQ(trail, (std::vector<std::string>{"log", "check", "item a b"}));

  // Registered after the group's check: the check runs first.
  trail.clear();
  auto open = Dispatch(app, bhttp::verb::post, "/api/open");
  EXPECT_EQ(open->ctx->ResponseStatus(), 401u);
}

TEST(Router, UnmatchedPathsAreNotFoundEvenBehindMiddleware) {
  http::App app;
  // This layer does match /api/unknown and passes it on. Reaching the end of the chain without a
  // route must still give 404, not an empty success.
  app.Group("/api", [](http::Context& c) { return c.Next(); });
  app.Get("/a", [](http::Context& c) { return c.SendString("a"); });
  struct Case {
    bhttp::verb verb;
    const char* target;
    const char* message;
  };
  // The cases are an unknown path, a known path with the wrong method, a path matched by
  // middleware alone, and a path longer than its route. Each gives 404, and the message names the
  // method and path.
  for (Case c : {Case{bhttp::verb::get, "/nothing", "Cannot GET /nothing"},
                 Case{bhttp::verb::post, "/a", "Cannot POST /a"},
                 Case{bhttp::verb::get, "/api/unknown", "Cannot GET /api/unknown"},
                 Case{bhttp::verb::get, "/a/b", "Cannot GET /a/b"}}) {
    auto r = Dispatch(app, c.verb, c.target);
    // The miss comes back as an error value from Handle; the status code is read from that error,
    // not from the response in the context.
    ASSERT_FALSE(r->result) << c.target;
    EXPECT_EQ(http::ErrorStatus(r->result.error()), 404u);
    EXPECT_EQ(r->result.error().message, c.message);
  }
}

TEST(Router, PatternsParamsAndWildcard) {
  http::App app;
  std::string seen;
  app.Get("/swagger/*", [&](http::Context& c) {
    // "*" names whatever follows the prefix, slashes included: /swagger/a/b.js gives "a/b.js", and
    // /swagger/ still matches with nothing left over.
    seen = "swagger:" + c.Params("*");
    return ::Status{};
  });
  app.Delete("/x/:type/:id", [&](http::Context& c) {
    // Query falls back to its second argument when the key is absent, while HasQuery also sees a
    // key without a value, such as the bare "e" in the last case.
    seen =
        c.Params("type") + "/" + c.Params("id") + "?" + c.Query("q", "none") + (c.HasQuery("e") ? "+e" : "");
    return ::Status{};
  });
  struct Case {
    bhttp::verb verb;
    const char* target;
    const char* seen;
  };
  // Beyond plain matches, these fix that HEAD is served by a GET route, that literal segments
  // ignore case, and that a trailing slash is accepted. In "q=a+b%21" the plus becomes a space and
  // %21 an exclamation mark, giving "a b!".
  for (Case c :
       {Case{bhttp::verb::get, "/swagger/index.html", "swagger:index.html"},
        Case{bhttp::verb::get, "/swagger/a/b.js", "swagger:a/b.js"},
        Case{bhttp::verb::get, "/swagger/", "swagger:"}, Case{bhttp::verb::head, "/swagger/x", "swagger:x"},
        Case{bhttp::verb::get, "/SWAGGER/x", "swagger:x"},
        Case{bhttp::verb::delete_, "/x/pkg/42", "pkg/42?none"},
        Case{bhttp::verb::delete_, "/x/pkg/42/?q=a+b%21&e", "pkg/42?a b!+e"}}) {
    // Cleared for each case, so a route that fails to run cannot pass on the value left by the
    // case before.
    seen.clear();
    auto r = Dispatch(app, c.verb, c.target);
    EXPECT_TRUE(r->result) << c.target;
    EXPECT_EQ(seen, c.seen) << c.target;
  }
  // Both parameters need a segment of their own; one segment after /x does not match.
  EXPECT_FALSE(Dispatch(app, bhttp::verb::delete_, "/x/pkg")->result);
}

TEST(Router, CookiesAndLocals) {
  http::App app;
  std::string sid;
  app.Use([](http::Context& c) {
    // Stored as a std::string on purpose: any_cast needs the exact type, and a bare literal would
    // be held as const char* and make the cast in the route throw.
    c.SetLocal("user", std::string("alice"));
    return c.Next();
  });
  app.Get("/c", [&](http::Context& c) {
    sid = c.Cookies("sid") + "|" + std::any_cast<std::string>(*c.Local("user"));
    return ::Status{};
  });
  Dispatch(app, bhttp::verb::get, "/c", {{"Cookie", "a=1; sid=abc; b=2"}});
  EXPECT_EQ(sid, "abc|alice");

  // A second Cookie header, after another header, is read too.
  auto call = std::make_unique<RouterCall>();
  call->req = http::Request(bhttp::verb::get, "/c", 11);
  // insert appends a further field, where set would overwrite the first Cookie header. The Host
  // field between the two keeps them from being neighbours.
  call->req.insert(bhttp::field::cookie, "a=1");
  call->req.insert(bhttp::field::host, "x");
  call->req.insert(bhttp::field::cookie, "sid=\"quoted\"");
  call->ctx = std::make_unique<http::Context>(call->req, "127.0.0.1:1");
  ASSERT_TRUE(app.Handle(*call->ctx));
  // The quotes around the cookie's value are not part of what the handler gets.
  EXPECT_EQ(sid, "quoted|alice");
}

// ---- the response envelope ----

struct Envelope {
  unsigned status;
  boost::json::object body;
  // Kept in the order of the body. Boost.JSON objects preserve insertion order, so comparing this
  // list checks the order of the keys in the text as well as their presence.
  std::vector<std::string> keys;
  std::string traceHeader;
};

// With an empty traceId no X-Trace-Id header is sent, which leaves the handler to make an
// identifier of its own.
Envelope EnvelopeOf(const std::function<::Status(http::Context&)>& h, std::string traceId = {}) {
  http::App app;
  app.Get("/e", h);
  std::vector<std::pair<std::string, std::string>> headers;
  if (!traceId.empty()) headers.emplace_back("X-Trace-Id", traceId);
  auto r = Dispatch(app, bhttp::verb::get, "/e", headers);
  Envelope e;
  e.status = r->ctx->ResponseStatus();
  e.body = boost::json::parse(r->ctx->Response().body()).as_object();
  // The keys are copied out before a test looks at the body, because operator[] on a non-const
  // object inserts a null for a missing key.
  for (auto& kv : e.body) e.keys.emplace_back(kv.key());
  e.traceHeader = std::string(r->ctx->ResponseHeader("X-Trace-Id"));
  EXPECT_EQ(r->ctx->ResponseHeader("Content-Type"), "application/json");
  return e;
}

TEST(Envelope, AnswerKinds) {
  const std::vector<std::string> withData{"code", "message", "data", "traceId", "timestamp"};
  const std::vector<std::string> noData{"code", "message", "traceId", "timestamp"};
  struct Case {
    const char* name;
    std::function<::Status(http::Context&)> handler;
    unsigned status;
    int code;
    const char* message;
    bool hasData;
  };
  // Success answers 200 with code 0 and Fail answers 400 with code 1, while Forbidden and Error
  // repeat their HTTP status as the code. The success answers are the ones that carry "data".
  const Case cases[] = {
      {"success", [](http::Context& c) { return controllers::Success(c); }, 200, 0, "success", true},
      {"success with message", [](http::Context& c) { return controllers::Success(c, 5, "done"); }, 200, 0,
       "done", true},
      {"fail", [](http::Context& c) { return controllers::Fail(c, "Invalid request para"); }, 400, 1,
       "Invalid request para", false},
      {"forbidden", [](http::Context& c) { return controllers::Forbidden(c); }, 403, 403, "forbidden", false},
      {"forbidden with message", [](http::Context& c) { return controllers::Forbidden(c, "no"); }, 403, 403,
       "no", false},
      {"error", [](http::Context& c) { return controllers::Error(c, "store failed"); }, 500, 500,
       "store failed", false},
  };
  for (const Case& c : cases) {
    Envelope e = EnvelopeOf(c.handler);
    EXPECT_EQ(e.status, c.status) << c.name;
    EXPECT_EQ(e.body["code"].as_int64(), c.code) << c.name;
    EXPECT_EQ(e.body["message"].as_string(), c.message) << c.name;
    EXPECT_EQ(e.keys, c.hasData ? withData : noData) << c.name;
    EXPECT_TRUE(e.body["timestamp"].is_int64()) << c.name;
  }
  // This checks the value alone, since operator[] yields null for a missing key too; that the key
  // is there was shown by the key list above.
  EXPECT_TRUE(EnvelopeOf([](http::Context& c) { return controllers::Success(c); }).body["data"].is_null());
}

TEST(Envelope, TraceIdentifier) {
  Envelope given = EnvelopeOf([](http::Context& c) { return controllers::Success(c); }, "abc");
  EXPECT_EQ(given.body["traceId"], "abc");
  EXPECT_EQ(given.traceHeader, "");

  Envelope a = EnvelopeOf([](http::Context& c) { return controllers::Fail(c, "x"); });
  Envelope b = EnvelopeOf([](http::Context& c) { return controllers::Fail(c, "x"); });
  std::string ta(a.body["traceId"].as_string());
  // 36 is 32 hexadecimal digits plus 4 hyphens. In the 8-4-4-4-12 layout, index 14 is the first
  // digit of the third group (8 + 1 + 4 + 1), where a UUID holds its version.
  EXPECT_EQ(ta.size(), 36u);
  // A made identifier goes out in the header as well as the body, so a client can quote it without
  // parsing the JSON.
  EXPECT_EQ(ta, a.traceHeader);
  EXPECT_EQ(ta[14], '4');  // version 4
  EXPECT_NE(ta, std::string(b.body["traceId"].as_string()));
  for (char ch : ta) EXPECT_TRUE(ch == '-' || std::isdigit(ch) || (ch >= 'a' && ch <= 'f')) << ta;
}

// The envelope is written as text: exactly what serializing the envelope object gives, with the keys in
// their order and every string escaped.
TEST(Envelope, IsTheSerializedObjectForAnyMessageAndData) {
  struct Case {
    std::string message;
    boost::json::value data;
  };
  // The data covers quotes, backslashes, control characters, multi-byte UTF-8 and both ends of the
  // 64-bit integer range, where a hand-written serializer is likely to differ from the library.
  const std::vector<Case> cases = {
      {"success", nullptr},
      {"say \"hi\" \\ now\n\t\x01", boost::json::parse(R"({"a":[1,2.5,"x\"y"],"b":{"c":null,"d":true}})")},
      {"数据读取失败", boost::json::parse(R"(["é", "", -9223372036854775808, 18446744073709551615])")},
      {"", boost::json::string(std::string(5000, 'z'))},  // longer than one serializer buffer
  };
  for (const auto& tc : cases) {
    http::Request req{bhttp::verb::get, "/api/x", 11};
    req.set("X-Trace-Id", "trace \"1\"");
    http::Context c(req, "127.0.0.1:1");
    ASSERT_TRUE(controllers::Success(c, tc.data, tc.message));
    const std::string body = c.Response().body();
    const auto got = boost::json::parse(body).as_object();
    boost::json::object want;
    // The assignments follow the order of the expected text; moving one changes the serialized
    // string and fails the comparison.
    want["code"] = 0;
    want["message"] = tc.message;
    want["data"] = tc.data;
    want["traceId"] = "trace \"1\"";
    // The time of the answer cannot be predicted, so it is taken from the answer itself and
    // everything else is compared byte for byte.
    want["timestamp"] = got.at("timestamp");
    EXPECT_EQ(body, boost::json::serialize(want)) << tc.message;
    EXPECT_EQ(c.ResponseStatus(), 200u);
  }
  // The answers without data carry no "data" key.
  http::Request req{bhttp::verb::get, "/api/x", 11};
  // This request has no X-Trace-Id, so the body and the header must agree on a generated one.
  http::Context c(req, "127.0.0.1:1");
  ASSERT_TRUE(controllers::Fail(c, "bad"));
  const auto got = boost::json::parse(c.Response().body()).as_object();
  EXPECT_FALSE(got.contains("data"));
  EXPECT_EQ(got.at("code"), 1);
  EXPECT_EQ(got.at("traceId").as_string(), c.ResponseHeader("X-Trace-Id"));
  EXPECT_EQ(c.ResponseStatus(), 400u);
}

}  // namespace

namespace {

// One layer that may block is enough to move a request off the I/O thread, whether that layer is
// the route itself or middleware in front of it.
TEST(Router, OnlyChainsOfComputingLayersStayOnTheIoThread) {
  http::App app;
  auto ok = [](http::Context&) { return ::Status{}; };
  app.Use(ok, http::RunOn::IoThread);
  app.Get("/ping", ok, http::RunOn::IoThread);
  auto api = app.Group("/api", ok, http::RunOn::IoThread);
  // Registered without a RunOn argument, a layer counts as blocking; this decides /api/items
  // although the group around it is marked for the I/O thread.
  api.Get("/items", ok);
  app.Use("/admin", ok);
  app.Get("/admin/fast", ok, http::RunOn::IoThread);
  struct Case {
    const char* path;
    bool blocking;
  };
  // /api/none and /nothing match middleware but no route, and the middleware they match is marked
  // for the I/O thread, so they stay there. /admin/fast is itself marked too, yet the /admin layer
  // before it is not, and that makes it blocking.
  for (Case c : {Case{"/ping", false}, Case{"/api/items", true}, Case{"/api/none", false},
                 Case{"/admin/fast", true}, Case{"/nothing", false}}) {
    EXPECT_EQ(app.Blocking(boost::beast::http::verb::get, c.path), c.blocking) << c.path;
  }
}

}  // namespace
