// The generic transport against the fake platform: URLs, bodies, headers, status handling, the 401
// interceptor and timeouts.
#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "support/platform/platform_fixture.hpp"
#include "utils/httpClient/http_client.hpp"

namespace {

using testfake::HeaderValues;
using testfake::PlatformTest;

// Most requests here carry no token, so requireToken is switched off once the base set-up has run;
// the tests then script answers for their own paths.
class HttpClientTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    fake().Configure({{"requireToken", false}});
  }
  std::string Url(std::string_view path) { return "https://" + fake().host() + std::string(path); }
};

TEST_F(HttpClientTest, GetAddsQuestionMarkAndEncodesSortedParameters) {
  fake().Script("GET", "/p", {Answer({{"code", 200}})});
  ASSERT_TRUE(httpClient::HttpGet(Url("/p"), {}));
  ASSERT_TRUE(httpClient::HttpGet(Url("/p"),
                                  {{"b", {"2 3"}}, {"a", {"x&y", "é"}}, {"alarmCode", {""}}, {"B", {"~"}}}));
  auto reqs = fake().Requests("/p");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].at("target").as_string(), "/p?");
  // Keys are ordered by byte value, so "B" (0x42) precedes "a" (0x61), while the two values of "a"
  // keep their given order. A space becomes "+", "&" becomes %26, "é" its two UTF-8 bytes, "~"
  // stays, and an empty value leaves "alarmCode=" in place.
  EXPECT_EQ(reqs[1].at("target").as_string(), "/p?B=~&a=x%26y&a=%C3%A9&alarmCode=&b=2+3");
}

// One body alternative with what the fake should receive for it. An empty contentType is compared
// as a list holding one empty string, which differs from an empty list.
struct BodyCase {
  const char* name;
  httpClient::Body body;
  std::string contentType;
  std::string sent;
};

TEST_F(HttpClientTest, PostBodyKindsCarryTheirContentTypes) {
  // Sending reads this stream to its end, so the expected bytes stand in the case as a literal.
  // The "s" is no hex digit and therefore ends the \x01 escape.
  auto stream = std::make_shared<std::istringstream>("raw\x01stream");
  std::vector<BodyCase> cases = {
      {"none", std::monostate{}, "", ""},
      {"text", std::string("hello"), "text/plain", "hello"},
      {"bytes", httpClient::Bytes{'a', 'b'}, "application/octet-stream", "ab"},
      {"form", httpClient::Values{{"z", {"1"}}, {"a", {"x y", "2"}}},
       "application/x-www-form-urlencoded; charset=UTF-8", "a=x+y&a=2&z=1"},
      {"source", httpClient::ByteSource{stream}, "", "raw\x01stream"},
      {"json", boost::json::value{{"k", 1}, {"s", "v"}}, "application/json", R"({"k":1,"s":"v"})"},
  };
  fake().Script("POST", "/post", {Answer({{"code", 200}})});
  for (const auto& c : cases) {
    ASSERT_TRUE(httpClient::HttpPost(Url("/post"), c.body)) << c.name;
  }
  auto reqs = fake().Requests("/post");
  // ASSERT, not EXPECT: the loop below pairs requests with cases by index, in the order they were
  // sent.
  ASSERT_EQ(reqs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(HeaderValues(reqs[i], "Content-Type"), std::vector<std::string>{cases[i].contentType});
    EXPECT_EQ(reqs[i].at("body").as_string(), cases[i].sent);
  }
}

TEST_F(HttpClientTest, OptionHeadersAreSentEveryValueInOrder) {
  fake().Script("GET", "/h", {Answer({{"code", 200}})});
  // Three spellings of one header name, with another header in between. All three values must
  // arrive under that name in the order given here.
  httpClient::HttpClientOptions options{
      .Header = {
          {"accept", "application/json"}, {"x-trace-id", "1"}, {"Accept", "text/plain"}, {"ACCEPT", "*/*"}}};
  ASSERT_TRUE(httpClient::HttpGet(Url("/h"), {}, &options));
  auto req = fake().Requests("/h").at(0);
  EXPECT_EQ(HeaderValues(req, "Accept"), (std::vector<std::string>{"application/json", "text/plain", "*/*"}));
  EXPECT_EQ(HeaderValues(req, "X-Trace-Id"), std::vector<std::string>{"1"});
}

// The returned error carries just the fixed text of the method; status and body are found in the
// log.
TEST_F(HttpClientTest, NonOkStatusIsAnErrorWithTheMethodsText) {
  fake().Script("GET", "/bad", {{{"status", 500}, {"body", "exploded"}}});
  fake().Script("POST", "/bad", {{{"status", 404}, {"body", "nothing"}}});
  auto get = httpClient::HttpGet(Url("/bad"), {});
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message, "[HttpGet] Response failed");
  auto post = httpClient::HttpPost(Url("/bad"), std::string("x"));
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().message, "[HttpPost] Response failed");
  EXPECT_TRUE(log_->Mentions("500 Internal Server Error"));
  EXPECT_TRUE(log_->Mentions("exploded"));
}

TEST_F(HttpClientTest, NonJsonBodyPassesUnchangedWithOneWarning) {
  // Not JSON, so there is no code to look for in it; the body must still reach the caller byte for
  // byte.
  std::string file = "PK\x03\x04 binary";
  fake().Script("GET", "/file", {{{"body", file}, {"headers", {{"Content-Disposition", "attachment"}}}}});
  auto res = httpClient::HttpGet(Url("/file"), {});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->Body, file);
  EXPECT_EQ(res->StatusCode, 200);
  EXPECT_EQ(res->Status, "200 OK");
  EXPECT_EQ(res->ContentLength, static_cast<int64_t>(file.size()));
  EXPECT_EQ(res->Header.Get("content-disposition"), "attachment");
  EXPECT_EQ(log_->Count("ResponseData 解析失败"), 1u);
}

TEST_F(HttpClientTest, Code401IsRepeatedOnceWithTheNewToken) {
  int logins = 0;
  // A hook called when an answer's code is 401; its return value becomes the token of the repeat.
  // Counting the calls shows that the second 401 does not start another login.
  httpClient::reLogin = [&] {
    ++logins;
    return std::string("fresh-token");
  };
  // The repeat's answer is returned whatever it is, even another 401.
  fake().Script("GET", "/q",
                {Answer({{"code", 401}}), {{"status", 200}, {"json", {{"code", 401}, {"n", 2}}}}});
  httpClient::HttpClientOptions options{.Header = {{"Logintoken", "stale"}, {"Accept", "a"}}};
  auto res = httpClient::HttpGet(Url("/q"), {{"k", {"v"}}}, &options);
  ASSERT_TRUE(res);
  EXPECT_EQ(logins, 1);
  EXPECT_NE(res->Body.find("\"n\": 2"), std::string::npos) << res->Body;
  auto reqs = fake().Requests("/q");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(HeaderValues(reqs[0], "Logintoken"), std::vector<std::string>{"stale"});
  // The list holds one value: the old token is replaced, not joined by the new one.
  EXPECT_EQ(HeaderValues(reqs[1], "Logintoken"), std::vector<std::string>{"fresh-token"});
  EXPECT_EQ(reqs[1].at("target"), reqs[0].at("target"));
  EXPECT_EQ(HeaderValues(reqs[1], "Accept"), std::vector<std::string>{"a"});
  EXPECT_FALSE(log_->Mentions("fresh-token"));
  EXPECT_FALSE(log_->Mentions("stale"));
}

TEST_F(HttpClientTest, FailedRepeatReturnsTheFirstAnswer) {
  httpClient::reLogin = [] { return std::string("t2"); };
  // The second script entry closes the connection, so the repeat gets no answer. The caller then
  // receives the first 401 answer as a success, and the failure shows in the log.
  fake().Script("POST", "/q", {Answer({{"code", 401}, {"first", true}}), {{"close", true}}});
  auto res = httpClient::HttpPost(Url("/q"), httpClient::Values{{"a", {"1"}}});
  ASSERT_TRUE(res);
  EXPECT_NE(res->Body.find("first"), std::string::npos);
  EXPECT_EQ(log_->Count("http retry 失败"), 1u);
  auto reqs = fake().Requests("/q");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].at("body"), reqs[0].at("body"));
}

TEST_F(HttpClientTest, LoginAnswerIsNotIntercepted) {
  int logins = 0;
  httpClient::reLogin = [&] {
    ++logins;
    return std::string("x");
  };
  fake().Script("POST", "/login", {Answer({{"code", 401}})});
  // Without this option a login answered with 401 would call reLogin and so start another login
  // from within a login.
  httpClient::HttpClientOptions options{.SkipInterceptor = true};
  ASSERT_TRUE(httpClient::HttpPost(Url("/login"), boost::json::value{{"a", 1}}, &options));
  EXPECT_EQ(logins, 0);
  EXPECT_EQ(fake().Requests("/login").size(), 1u);
}

TEST_F(HttpClientTest, SilentPeerIsAbandonedAtTheTimeout) {
  fake().Script("GET", "/slow", {{{"delay", 5}, {"json", {{"code", 200}}}}});
  httpClient::HttpClientOptions options{.Timeout = std::chrono::milliseconds(300)};
  auto started = std::chrono::steady_clock::now();
  auto res = httpClient::HttpGet(Url("/slow"), {}, &options);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(res);
  // Three seconds is ten times the 300 ms timeout, which leaves room for a slow machine while
  // still showing that the client did not sit through the scripted delay.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(log_->Count("Do Send failed."), 1u);
}

TEST_F(HttpClientTest, UntrustedServerCertificateIsRefused) {
  auto saved = settings()["SSL_CERT_FILE"];
  // The system bundle replaces the setting under which the fake is trusted, so verification fails.
  // The old value is put back before the ASSERT, which may leave the test early.
  settings()["SSL_CERT_FILE"] = "/etc/ssl/certs/ca-certificates.crt";
  auto res = httpClient::HttpGet(Url("/p"), {});
  settings()["SSL_CERT_FILE"] = saved;
  ASSERT_FALSE(res);
  EXPECT_TRUE(fake().Requests("/p").empty());
}

TEST_F(HttpClientTest, UnparsableUrlFailsBeforeSending) {
  // The line break makes the URL invalid. "NewRequest failed." in the log, as opposed to the "Do
  // Send failed." of a timeout, shows that the failure came before the sending step.
  auto res = httpClient::HttpGet("https://127.0.0.1:1/a\nb", {});
  ASSERT_FALSE(res);
  EXPECT_EQ(log_->Count("NewRequest failed."), 1u);
}

}  // namespace
