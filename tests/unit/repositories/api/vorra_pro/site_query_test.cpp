// Site queries: parameters sent, success rule, error texts, the shutdown list walk.
#include <chrono>

#include <gtest/gtest.h>

#include "repositories/api/vorra_pro/vorra_pro.hpp"
#include "repositories/vorra_pro_facade.hpp"
#include "support/override.hpp"
#include "support/platform/platform_fixture.hpp"

namespace {

using namespace std::chrono;
using testfake::HasParam;
using testfake::Param;
using testfake::PlatformTest;

// Tests script the fake platform's answers by method and path, call a query, then read back the
// requests the fake recorded. When a path has fewer scripted answers than requests, its last
// answer is served again.
class SiteQueryTest : public PlatformTest {};

// One scripted answer serves both calls here; only the recorded requests differ.
TEST_F(SiteQueryTest, BaseInfoListSendsJoinedSerialsAsAForm) {
  constexpr std::string_view path = "/hes-gateway/manage/selectIotFirmwareGatewayList";
  fake().Script(
      "POST", std::string(path),
      {Answer(Envelope(200, boost::json::array{{{"id", "1"}, {"name", nullptr}, {"sarnexSn", "X"}}}))});
  auto two = vorra_pro::QuerySiteBaseInfoList({"S1", "S2"}, 20, 3);
  ASSERT_TRUE(two) << two.error().message;
  ASSERT_TRUE(two->result);
  ASSERT_EQ(two->result->size(), 1u);
  // A JSON null decodes to an empty optional instead of failing the whole answer.
  EXPECT_FALSE(two->result->at(0).name);
  EXPECT_EQ(two->result->at(0).sarnexSn, "X");
  // A single serial must go out without a separator, which is why reqs[1] expects plain "S1".
  ASSERT_TRUE(vorra_pro::QuerySiteBaseInfoList({"S1"}, 1, 1));
  auto reqs = fake().Requests(path);
  ASSERT_EQ(reqs.size(), 2u);
  // Counting the form fields catches extras: serials, pageSize, pageNum and lang make 4, so a
  // fifth would fail here even though each named check below still passed.
  EXPECT_EQ(reqs[0].at("form").as_array().size(), 4u);
  EXPECT_EQ(Param(reqs[0], "serials"), "S1,S2");
  EXPECT_EQ(Param(reqs[0], "pageSize"), "20");
  EXPECT_EQ(Param(reqs[0], "pageNum"), "3");
  EXPECT_EQ(Param(reqs[0], "lang"), "ZH_CN");
  EXPECT_EQ(Param(reqs[1], "serials"), "S1");
}

TEST_F(SiteQueryTest, SiteInfoListSendsSearchOnlyWhenGiven) {
  constexpr std::string_view path = "/hes-gateway/manage/selectIotGatewayList";
  fake().Script("GET", std::string(path), {Answer(Envelope(200, boost::json::array{}, "", 0))});
  // Without a search text the parameter has to be left out altogether. An empty "search" would
  // still count as present for HasParam.
  ASSERT_TRUE(vorra_pro::QuerySiteInfoList(std::nullopt, 1000, 1));
  ASSERT_TRUE(vorra_pro::QuerySiteInfoList("SN9", 1, 1));
  auto reqs = fake().Requests(path);
  EXPECT_FALSE(HasParam(reqs[0], "search"));
  EXPECT_EQ(Param(reqs[0], "searchFlag"), "0");
  EXPECT_EQ(Param(reqs[1], "search"), "SN9");
  EXPECT_EQ(Param(reqs[1], "pageSize"), "1");
}

TEST_F(SiteQueryTest, ModeInfoAndPowerFlowParameters) {
  fake().Script(
      "POST", "/hes-gateway/manage/tou/getGatewayTouListV2",
      {Answer(Envelope(200, {{"currendId", 2}, {"list", boost::json::array{{{"id", 2}, {"soc", 0.5}}}}}))});
  // This endpoint answers with "msg" and "result" at the top level, so the body is written out by
  // hand instead of through Envelope.
  fake().Script("GET", "/api-energy/power/getSarnexPowerByDayOld",
                {Answer({{"code", 200}, {"msg", ""}, {"result", {{"index", 1}, {"socArray", {0.1, 2}}}}})});
  auto mode = vorra_pro::QuerySiteModeInfo("SN1");
  ASSERT_TRUE(mode) << mode.error().message;
  EXPECT_EQ(mode->result->currendId, 2u);
  EXPECT_FLOAT_EQ(mode->result->list.at(0).soc, 0.5f);
  // The time of day is close to midnight on purpose. Only the date is sent, and a shift forward of
  // 30 minutes or more before formatting would turn 2024-03-05 into 2024-03-06.
  auto flow = vorra_pro::QuerySitePowerFlow("SN1", sys_days{2024y / March / 5} + hours{23} + minutes{30});
  ASSERT_TRUE(flow) << flow.error().message;
  // The JSON array mixes a double and an integer; both must arrive as float, so 0.1 is compared
  // with 0.1f and 2 with 2.0f.
  EXPECT_EQ(flow->result->socArray, (std::vector<float>{0.1f, 2.0f}));

  auto modeReq = fake().Requests("/hes-gateway/manage/tou/getGatewayTouListV2").at(0);
  EXPECT_EQ(Param(modeReq, "gatewayId"), "SN1");
  EXPECT_EQ(Param(modeReq, "showType"), "1");
  auto flowReq = fake().Requests("/api-energy/power/getSarnexPowerByDayOld").at(0);
  EXPECT_EQ(Param(flowReq, "dayTime"), "2024-03-05");
  EXPECT_EQ(Param(flowReq, "gatewayId"), "SN1");
  // The power flow query sends no language, unlike the serials query, which sends ZH_CN.
  EXPECT_FALSE(HasParam(flowReq, "lang"));
}

TEST_F(SiteQueryTest, RefusedAnswersGiveEachQuerysText) {
  struct Case {
    const char* method;
    const char* path;
    // The call is stored and not run at once, because the loop has to script the refusal for its
    // path first.
    std::function<std::optional<std::string>()> call;  // the error text, if any
    std::string want;
  };
  // It is generic because the queries return different result types. A success gives nullopt,
  // which never equals the wanted text, so a query that wrongly accepts code 500 fails the
  // comparison.
  auto errorOf = [](const auto& res) -> std::optional<std::string> {
    if (res) return std::nullopt;
    return res.error().message;
  };
  std::vector<Case> cases = {
      {"POST", "/hes-gateway/manage/selectIotFirmwareGatewayList",
       [&] { return errorOf(vorra_pro::QuerySiteBaseInfoList({"S"}, 1, 1)); },
       "[QuerySiteBaseInfoList] 查询失败 code: 500, message: boom"},
      {"GET", "/hes-gateway/manage/selectIotGatewayList",
       [&] { return errorOf(vorra_pro::QuerySiteInfoList("S", 1, 1)); },
       "[QuerySiteInfoList] 查询失败 code: 500, message: boom"},
      {"POST", "/hes-gateway/manage/tou/getGatewayTouListV2",
       [&] { return errorOf(vorra_pro::QuerySiteModeInfo("S")); },
       "[QuerySiteModeInfo] 查询失败 code: 500, message: boom"},
      {"GET", "/hes-gateway/manage/getEquipmentAlarm",
       [&] { return errorOf(vorra_pro::QuerySiteAlarmList("S")); },
       "[QuerySiteAlarmList] 查询失败 code: 500, message: boom"},
      {"POST", "/hes-gateway/manage/selectIotFirmwareOrderList",
       [&] { return errorOf(vorra_pro::QuerySystemUpdateLog("S")); },
       "[QuerySystemUpdateLog] 查询失败 code: 500, message: boom"},
      {"POST", "/hes-gateway/manage/selectIotFirmwareOrderDetailList",
       [&] { return errorOf(vorra_pro::QuerySystemUpdateLogDetail(7)); },
       "[QuerySystemUpdateLogDetail] 查询失败 code: 500, message: boom"},
      {"GET", "/hes-gateway/manage/listMirelFirmwareOrder",
       [&] { return errorOf(vorra_pro::QueryMirelUpdateLog("S")); },
       "[QueryMirelUpdateLog] 查询失败 code: 500, message: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The refusal is in the body's code, so this exercises each query's own success rule and not
    // the handling of a failed HTTP status.
    fake().Script(c.method, c.path, {Answer(Envelope(500, nullptr, "boom"))});
    EXPECT_EQ(c.call(), c.want);
  }
  // Power flow stays out of the table since its body is not an Envelope, and its text ends in
  // "msg: boom" where the others say "message: boom".
  fake().Script("GET", "/api-energy/power/getSarnexPowerByDayOld",
                {Answer({{"code", 500}, {"msg", "boom"}})});
  auto flow = vorra_pro::QuerySitePowerFlow("S", sys_days{2024y / March / 5});
  ASSERT_FALSE(flow);
  EXPECT_EQ(flow.error().message, "[QuerySitePowerFlow] 查询失败 code: 500, msg: boom");
}

TEST_F(SiteQueryTest, UpdateLogsWrapRequestErrorsSendNoLangAndDefaultToEmpty) {
  // The two logs get different failures: this body has a code but no list, while the next path
  // answers with HTTP status 500.
  fake().Script("POST", "/hes-gateway/manage/selectIotFirmwareOrderList", {Answer({{"code", 200}})});
  fake().Script("GET", "/hes-gateway/manage/listMirelFirmwareOrder", {{{"status", 500}}});
  auto sys = vorra_pro::QuerySystemUpdateLog("SN1");
  ASSERT_TRUE(sys) << sys.error().message;
  // A missing list counts as no entries, not as an error.
  EXPECT_TRUE(sys->empty());
  auto req = fake().Requests("/hes-gateway/manage/selectIotFirmwareOrderList").at(0);
  EXPECT_FALSE(HasParam(req, "lang"));
  EXPECT_EQ(Param(req, "optType"), "1");
  EXPECT_EQ(Param(req, "pageSize"), "1000");
  auto mirel = vorra_pro::QueryMirelUpdateLog("SN1");
  ASSERT_FALSE(mirel);
  // The query puts its own name in front of the transport's text, so both layers show in the
  // message.
  EXPECT_EQ(mirel.error().message, "[QueryMirelUpdateLog] [HttpGet] Response failed");
  // A failed HTTP status is not tried again; the single request shows that.
  EXPECT_EQ(fake().Requests("/hes-gateway/manage/listMirelFirmwareOrder").size(), 1u);
}

TEST_F(SiteQueryTest, UpdateLogDetailDecodesNestedLists) {
  // The children lists come in four shapes: filled, empty, missing and null. Arrays are named
  // explicitly because Boost.JSON turns a bare brace list made up only of string-led pairs into an
  // object.
  boost::json::value detail = {
      {"id", 1},
      {"ibgVersionNew",
       boost::json::array{{{"type", "ems"}, {"children", boost::json::array{{{"version", "2"}}}}},
                          {{"type", "empty"}, {"children", boost::json::array{}}},
                          {{"type", "none"}},
                          {{"type", "null"}, {"children", nullptr}}}},
      {"sonNewDevices",
       boost::json::array{
           {{"cellixSn", "C1"},
            {"firstList",
             boost::json::array{
                 {{"deviceSn", "D1"},
                  {"secondlist",
                   boost::json::array{
                       {{"type", "bms"}, {"thirdlist", boost::json::array{{{"subType", "s"}}}}}}}}}}}}}};
  fake().Script("POST", "/hes-gateway/manage/selectIotFirmwareOrderDetailList",
                {Answer(Envelope(200, boost::json::array{detail}))});
  auto res = vorra_pro::QuerySystemUpdateLogDetail(77);
  ASSERT_TRUE(res) << res.error().message;
  ASSERT_EQ(res->size(), 1u);
  const auto& versions = res->at(0).ibgVersionNew;
  ASSERT_EQ(versions.size(), 4u);
  EXPECT_EQ(versions[0].children.value().at(0).version, "2");
  // An empty child list stays apart from a missing or null one.
  ASSERT_TRUE(versions[1].children.has_value());
  EXPECT_TRUE(versions[1].children->empty());
  EXPECT_FALSE(versions[2].children.has_value());
  EXPECT_FALSE(versions[3].children.has_value());
  // Each list level must survive decoding; at() throws on a missing level, so a lost list fails
  // the test instead of reading out of bounds.
  EXPECT_EQ(res->at(0).sonNewDevices.at(0).firstList.at(0).secondlist.at(0).thirdlist.at(0).subType, "s");
  EXPECT_EQ(Param(fake().Requests("/hes-gateway/manage/selectIotFirmwareOrderDetailList").at(0), "orderId"),
            "77");
}

// Builds n records numbered on from "from", so pages can be joined without repeats:
// ShutdownRecords(500, 2000) gives SN2000 to SN2499, and n = 0 gives an empty array.
boost::json::array ShutdownRecords(int n, int from = 0) {
  boost::json::array out;
  for (int i = 0; i < n; ++i)
    out.push_back({{"gatewayId", "SN" + std::to_string(from + i)}, {"shutdownType", 1}});
  return out;
}

// Returns a complete fake answer, already under the "json" key, so it goes into a script without
// Answer(). The total is that of the whole list, not of this page.
boost::json::object ShutdownPage(int total, boost::json::array records) {
  return {{"json",
           {{"code", 200}, {"msg", "ok"}, {"data", {{"total", total}, {"records", std::move(records)}}}}}};
}

TEST_F(SiteQueryTest, ShutdownListWalksPagesUntilTotalIsCovered) {
  constexpr std::string_view path = "/api-inspect/fault/listShutdownGateway";
  struct Case {
    int total;
    std::vector<int> pages;  // records per page
  };
  // 2500 needs three pages, the last one partly filled. 1000 is covered exactly by one full page,
  // so no empty second page may be requested. A total of 0 still takes one request to learn.
  for (const Case& c : {Case{2500, {1000, 1000, 500}}, Case{1000, {1000}}, Case{0, {0}}}) {
    SCOPED_TRACE(c.total);
    // Drops the requests of the previous case, which would otherwise spoil the page count below.
    fake().Reset();
    boost::json::array answers;
    int from = 0;
    for (int n : c.pages) {
      answers.push_back(ShutdownPage(c.total, ShutdownRecords(n, from)));
      from += n;
    }
    fake().Script("GET", std::string(path), answers);
    // The session is kept by the client and not by the fake, so it is cleared separately; with an
    // empty token the next request logs in first.
    vorra_pro::SetLoginInfo({});
    auto res = vorra_pro::QuerySiteShutdownList("2024-05-01", 0);
    ASSERT_TRUE(res) << res.error().message;
    ASSERT_EQ(res->size(), static_cast<size_t>(c.total));
    if (c.total > 0) {
      // The last record shows that the pages were appended in order: for 2500 it must be SN2499.
      // The guard is needed because back() on an empty vector is undefined.
      EXPECT_EQ(res->back().gatewayId, "SN" + std::to_string(c.total - 1));
    }
    auto reqs = fake().Requests(path);
    ASSERT_EQ(reqs.size(), c.pages.size());
    // Page numbers start at 1, so request i carries i + 1.
    for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(Param(reqs[i], "pageNum"), std::to_string(i + 1));
    // Country 0 means no filter and is sent as an empty value, not as "0".
    EXPECT_EQ(Param(reqs[0], "countryId"), "");
    EXPECT_EQ(Param(reqs[0], "date"), "2024-05-01");
    EXPECT_EQ(Param(reqs[0], "timeType"), "1");
  }
}

TEST_F(SiteQueryTest, ShutdownListCountryAndMissingData) {
  constexpr std::string_view path = "/api-inspect/fault/listShutdownGateway";
  fake().Script("GET", std::string(path), {ShutdownPage(1, ShutdownRecords(1))});
  ASSERT_TRUE(vorra_pro::QuerySiteShutdownList("2024-05-01", 61));
  EXPECT_EQ(Param(fake().Requests(path).at(0), "countryId"), "61");

  fake().Script("GET", std::string(path),
                {ShutdownPage(2000, ShutdownRecords(1000)), Answer({{"code", 500}, {"msg", "busy"}})});
  // The first page holds 1000 of 2000 records, so the walk asks for a second one. Its refusal
  // fails the whole query, and the records already read are not handed back as a partial list.
  auto res = vorra_pro::QuerySiteShutdownList("2024-05-01", 0);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "[QuerySiteShutdownList] 查询失败 code: 500, message: busy");
}

TEST_F(SiteQueryTest, FacadeValuesAreReplaceable) {
  {
    // The replacement lasts only as long as this block, so the call after it reaches the fake
    // platform again.
    testenv::ScopedOverride replaced(
        repositories::QuerySiteModeInfo,
        [](const std::string& sn) -> Result<domain::VorraResponse<dto::SiteModeInfo>> {
          return Fail("replaced " + sn);
        });
    EXPECT_EQ(repositories::QuerySiteModeInfo("S").error().message, "replaced S");
  }
  fake().Script("POST", "/hes-gateway/manage/tou/getGatewayTouListV2", {Answer(Envelope(200))});
  EXPECT_TRUE(repositories::QuerySiteModeInfo("S"));
}

// Needs no fixture, since only the JSON conversion runs and nothing is sent.
TEST(PlatformJson, EnvelopeWritesItsKeysInOrderWithNulls) {
  domain::VorraResponseA<dto::SitePowerFlow> env{.code = 200, .msg = "ok"};
  // Comparing the serialized text pins the key order too, and shows that an unset result is
  // written as null and not left out.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(env)), R"({"code":200,"msg":"ok","result":null})");
  dto::WorkModeInfo mode{.id = 1, .soc = 0.1f};
  auto v = boost::json::value_from(mode);
  // Plain widening of 0.1f gives about 0.100000001490116, which is not equal to 0.1. The writer
  // must therefore produce the double nearest to the float's short decimal form.
  EXPECT_EQ(v.at("soc").as_double(), 0.1);
  EXPECT_TRUE(v.at("dischargeDepthSoc").is_null());
  auto back = boost::json::value_to<dto::WorkModeInfo>(v);
  EXPECT_EQ(back.id, 1u);
  // The null written for an unset optional reads back as unset, so a round trip does not turn it
  // into 0.
  EXPECT_FALSE(back.dischargeDepthSoc);
}

}  // namespace
