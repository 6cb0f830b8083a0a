// Login, token-carrying requests and the two re-login paths of the platform client.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "repositories/api/vorra_pro/vorra_pro.hpp"
#include "support/platform/platform_fixture.hpp"

namespace {

using testfake::HeaderValues;
using testfake::Param;
using testfake::PlatformTest;

constexpr std::string_view kLoginPath = "/api-user/user/login";
constexpr std::string_view kAlarmPath = "/hes-gateway/manage/getEquipmentAlarm";

class VorraClientTest : public PlatformTest {
 protected:
  // Lists the paths of all recorded requests in order, logins included, so a test can check how
  // logins and queries interleave.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (auto& r : fake().Requests()) out.emplace_back(r.at("path").as_string());
    return out;
  }
};

TEST_F(VorraClientTest, FirstRequestLogsInThenCarriesTheTokenAndAcceptHeaders) {
  fake().Configure({{"userId", 4242}});
  fake().Script("GET", std::string(kAlarmPath), {Answer(Envelope(200, boost::json::array{}))});
  auto res = vorra_pro::QuerySiteAlarmList("SN1");
  ASSERT_TRUE(res) << res.error().message;

  auto reqs = fake().Requests();
  // No login is made by the test itself; the empty session makes the query log in first, which
  // gives two requests.
  ASSERT_EQ(reqs.size(), 2u);
  const auto& login = reqs[0];
  EXPECT_EQ(login.at("path").as_string(), kLoginPath);
  // The login goes out before a token exists, so it must not carry the header at all.
  EXPECT_TRUE(HeaderValues(login, "Logintoken").empty());
  EXPECT_EQ(HeaderValues(login, "Content-Type"), std::vector<std::string>{"application/json"});
  // Both sides are parsed so that key order does not matter. The password is sent as the MD5 hex
  // of the configured one, not as plain text.
  EXPECT_EQ(boost::json::parse(login.at("body").as_string()),
            boost::json::parse(R"({"loginName":"svc-account","password":")" + config::Md5Hex("s3cret") +
                               R"(","type":1,"lang":"ZH_CN"})"));

  auto info = vorra_pro::LoginInfo();
  EXPECT_EQ(info.userId, 4242u);
  ASSERT_FALSE(info.token.empty());
  const auto& get = reqs[1];
  EXPECT_EQ(HeaderValues(get, "Logintoken"), std::vector<std::string>{info.token});
  // The three Accept values are sent as separate headers, so they are compared as a list and not
  // as one joined string.
  EXPECT_EQ(HeaderValues(get, "Accept"), (std::vector<std::string>{"application/json", "text/plain", "*/*"}));
  EXPECT_EQ(Param(get, "gatewayId"), "SN1");
  EXPECT_EQ(Param(get, "lang"), "ZH_CN");
  // Tokens must stay out of the log; keep this in mind when adding request logging.
  EXPECT_FALSE(log_->Mentions(info.token));
}

TEST_F(VorraClientTest, StaleTokenIsCuredByTheTransportsReLogin) {
  ASSERT_TRUE(vorra_pro::Login());
  auto old = vorra_pro::LoginInfo().token;
  // The client still holds its token and cannot know that the platform no longer takes it, so the
  // first GET is sent with the old one.
  fake().ExpireTokens();
  fake().Script("GET", std::string(kAlarmPath), {Answer(Envelope(200, boost::json::array{}))});

  ASSERT_TRUE(vorra_pro::QuerySiteAlarmList("SN1"));
  auto fresh = vorra_pro::LoginInfo().token;
  EXPECT_NE(fresh, old);
  EXPECT_EQ(Paths(), (std::vector<std::string>{std::string(kLoginPath), std::string(kAlarmPath),
                                               std::string(kLoginPath), std::string(kAlarmPath)}));
  auto gets = fake().Requests(kAlarmPath);
  EXPECT_EQ(HeaderValues(gets[0], "Logintoken"), std::vector<std::string>{old});
  // The repeated GET must be given the new token; resending the request with its first headers
  // would be refused again.
  EXPECT_EQ(HeaderValues(gets[1], "Logintoken"), std::vector<std::string>{fresh});
  EXPECT_FALSE(log_->Mentions(old));
  EXPECT_FALSE(log_->Mentions(fresh));
}

TEST_F(VorraClientTest, PersistentCode401IsRetriedOnceMoreByTheDecoder) {
  ASSERT_TRUE(vorra_pro::Login());
  // The first 401 goes to the transport, which logs in and repeats the GET. The second 401 reaches
  // the decoder, which does the same once more and gets the 200.
  fake().Script(
      "GET", std::string(kAlarmPath),
      {Answer(Envelope(401)), Answer(Envelope(401)), Answer(Envelope(200, boost::json::array{}, "ok", 3))});
  auto res = vorra_pro::QuerySiteAlarmList("SN1");
  ASSERT_TRUE(res) << res.error().message;
  // The total of 3 appears only in the last answer, so this proves which body was returned.
  EXPECT_EQ(res->total, 3u);
  // login, GET(401) -> interceptor login + GET(401) -> decoder login + GET(200)
  EXPECT_EQ(Paths(), (std::vector<std::string>{std::string(kLoginPath), std::string(kAlarmPath),
                                               std::string(kLoginPath), std::string(kAlarmPath),
                                               std::string(kLoginPath), std::string(kAlarmPath)}));
}

TEST_F(VorraClientTest, ThereIsNoThirdAttempt) {
  ASSERT_TRUE(vorra_pro::Login());
  // The only answer is repeated for every GET, so no amount of logging in helps.
  fake().Script("GET", std::string(kAlarmPath), {Answer(Envelope(401, nullptr, "登录已失效"))});
  auto res = vorra_pro::QuerySiteAlarmList("SN1");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "[QuerySiteAlarmList] 查询失败 code: 401, message: 登录已失效");
  // The decoder's repeat is an ordinary request, so the transport may cure it once more: two GETs per
  // decoder attempt, and the decoder makes two.
  EXPECT_EQ(fake().Requests(kAlarmPath).size(), 4u);
}

TEST_F(VorraClientTest, SecondBodyIsDecodedOverTheFirst) {
  ASSERT_TRUE(vorra_pro::Login());
  // The second answer lacks "total": the first one's value stays.
  fake().Script("GET", std::string(kAlarmPath),
                {Answer(Envelope(401, nullptr, "", 7)), Answer(Envelope(401, nullptr, "", 7)),
                 Answer({{"code", 200}, {"result", boost::json::array{}}})});
  // Both 401 bodies carry 7 because the transport uses up the first one. The decoder reads the
  // second, then the 200 body over it, and that body sets only code and result.
  auto res = vorra_pro::QuerySiteAlarmList("SN1");
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->total, 7u);
  EXPECT_EQ(res->message, "");
}

TEST_F(VorraClientTest, RefusedLoginEmptiesTheTokenAndTheNextRequestLogsInFirst) {
  ASSERT_TRUE(vorra_pro::Login());
  ASSERT_FALSE(vorra_pro::LoginInfo().token.empty());
  // The first answer is for the explicit login below, the second for the login that the query
  // starts by itself.
  fake().Script("POST", std::string(kLoginPath),
                {Answer({{"code", 500}, {"msg", "bad password"}, {"data", nullptr}, {"success", false}}),
                 Answer({{"code", 200}, {"data", {{"userId", 9}, {"token", "tok-B"}}}})});
  ASSERT_TRUE(vorra_pro::Login());  // the answer decodes: the refusal is not an error
  // A refused login has no data to take a token from, so the old token is dropped. The empty token
  // is what makes the next request log in first.
  EXPECT_EQ(vorra_pro::LoginInfo().token, "");

  fake().Script("GET", std::string(kAlarmPath), {Answer(Envelope(200, boost::json::array{}))});
  ASSERT_TRUE(vorra_pro::QuerySiteAlarmList("SN1"));
  EXPECT_EQ(vorra_pro::LoginInfo().token, "tok-B");
  EXPECT_EQ(HeaderValues(fake().Requests(kAlarmPath).at(0), "Logintoken"), std::vector<std::string>{"tok-B"});
}

TEST_F(VorraClientTest, FailedLoginKeepsTheOldSession) {
  vorra_pro::SetLoginInfo({.userId = 5, .token = "kept"});
  // Two ways for a login to fail outright: an HTTP error here, and further down a body that is not
  // an object. Unlike a refusal that decodes, neither may touch the stored session.
  fake().Script("POST", std::string(kLoginPath), {{{"status", 502}, {"body", "gateway"}}});
  auto st = vorra_pro::Login();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "[HttpPost] Response failed");
  fake().Script("POST", std::string(kLoginPath), {Answer("not an object")});
  EXPECT_FALSE(vorra_pro::Login());
  EXPECT_EQ(vorra_pro::LoginInfo().token, "kept");
  EXPECT_EQ(vorra_pro::LoginInfo().userId, 5u);
}

TEST_F(VorraClientTest, LoginAnsweredWith401DoesNotLogInAgain) {
  fake().Script("POST", std::string(kLoginPath), {Answer({{"code", 401}, {"data", nullptr}})});
  ASSERT_TRUE(vorra_pro::Login());
  // If a 401 on the login itself were handled like one on a query, each login would start another.
  // One request shows that it is not.
  EXPECT_EQ(fake().Requests(kLoginPath).size(), 1u);
}

// User id and token must be stored and read as one unit. The writer ties them together by number,
// so a torn read shows up as, say, userId 7 with "token-6".
TEST_F(VorraClientTest, ReadersAlwaysSeeAMatchingUserIdAndToken) {
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::thread writer([&] {
    for (uint64_t i = 1; !stop; ++i)
      vorra_pro::SetLoginInfo({.userId = i, .token = "token-" + std::to_string(i)});
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto info = vorra_pro::LoginInfo();
        // A userId of 0 is skipped: a reader may run before the writer's first store, when there
        // is no numbered pair to compare yet.
        if (info.userId != 0 && info.token != "token-" + std::to_string(info.userId)) ++mismatches;
      }
    });
  }
  for (auto& t : readers) t.join();
  // Stopped only after the readers have joined, so that the writes go on during all of their
  // reads.
  stop = true;
  writer.join();
  EXPECT_EQ(mismatches, 0);
}

TEST_F(VorraClientTest, SilentPlatformIsAbandonedAtThePlatformTimeout) {
  vorra_pro::platformTimeout = std::chrono::milliseconds(300);
  ASSERT_TRUE(vorra_pro::Login());
  // The answer is held back for 5 seconds against a timeout of 300 ms. The 3 second limit below
  // leaves room for a slow machine yet is still shorter than waiting for the answer.
  fake().Script("GET", std::string(kAlarmPath), {{{"delay", 5}, {"json", Envelope(200)}}});
  auto started = std::chrono::steady_clock::now();
  auto res = vorra_pro::QuerySiteAlarmList("SN1");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_FALSE(res);
  EXPECT_EQ(log_->Count("Do Send failed."), 1u);
}

TEST_F(VorraClientTest, NonJsonBodyIsADecodingError) {
  ASSERT_TRUE(vorra_pro::Login());
  // The HTTP exchange itself succeeds here; the failure must come from parsing, as an error result
  // plus one log entry.
  fake().Script("GET", std::string(kAlarmPath), {{{"body", "<html>maintenance</html>"}}});
  auto res = vorra_pro::QuerySiteAlarmList("SN1");
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message.find("json"), std::string::npos) << res.error().message;
  EXPECT_EQ(log_->Count("ResponseData 解析失败"), 1u);
}

TEST_F(VorraClientTest, WrongFieldTypeIsADecodingError) {
  ASSERT_TRUE(vorra_pro::Login());
  fake().Script("GET", std::string(kAlarmPath),
                {Answer(Envelope(200, boost::json::array{{{"id", "not-a-number"}}}))});
  auto res = vorra_pro::QuerySiteAlarmList("SN1");
  ASSERT_FALSE(res);
  // The text has to name the field that did not decode, so that a changed platform answer can be
  // traced.
  EXPECT_NE(res.error().message.find("id"), std::string::npos) << res.error().message;

  // A number where text belongs is an error too, never an exception out of the decoder.
  fake().Script("GET", std::string(kAlarmPath),
                {Answer(Envelope(200, boost::json::array{{{"gatewayId", 5}, {"isEnabled", "yes"}}}))});
  auto text = vorra_pro::QuerySiteAlarmList("SN1");
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message.find("gatewayId"), std::string::npos) << text.error().message;
}

}  // namespace
