// Alarm snapshot list, EMS log calls and downloads, fault recordings.
#include <gtest/gtest.h>

#include "repositories/api/vorra_pro/vorra_pro.hpp"
#include "support/platform/platform_fixture.hpp"

namespace {

using testfake::HeaderValues;
using testfake::Param;
using testfake::PlatformTest;

constexpr std::string_view kSnapshotPath = "/hes-gateway/manage/selectAlarmSnapshotList";
constexpr std::string_view kCallPath = "/hes-gateway/manage/logFileCall";
constexpr std::string_view kRecordPath = "/hes-gateway/manage/iotDeviceFileRecords";
constexpr std::string_view kCatalogPath = "/hes-gateway/manage/getWaveRecordingCatalog";
constexpr std::string_view kExportPath = "/hes-gateway/manage/exportSubFaultWave";

class FileQueryTest : public PlatformTest {};

// Builds `n` rows with consecutive ids from `from` on: Snapshots(500, 2000) holds ids 2000 to
// 2499. The last id of a joined result thus shows whether the pages were put together in order.
boost::json::array Snapshots(int n, int from) {
  boost::json::array out;
  for (int i = 0; i < n; ++i) out.push_back({{"id", from + i}, {"fileName", "f" + std::to_string(from + i)}});
  return out;
}

TEST_F(FileQueryTest, AlarmSnapshotPagesUntilTotalIsCovered) {
  // A total of 2500 at 1000 rows a page takes three requests, the last one bringing 500 rows. The
  // total is repeated on each page, as the client uses it to decide when to stop.
  fake().Script("GET", std::string(kSnapshotPath),
                {Answer(Envelope(200, Snapshots(1000, 0), "", 2500)),
                 Answer(Envelope(200, Snapshots(1000, 1000), "", 2500)),
                 Answer(Envelope(200, Snapshots(500, 2000), "", 2500))});
  auto res = vorra_pro::QueryAlarmSnapshotInfo("SN1", "2024-01-05");
  ASSERT_TRUE(res) << res.error().message;
  ASSERT_EQ(res->size(), 2500u);
  EXPECT_EQ(res->back().id, 2499);
  auto reqs = fake().Requests(kSnapshotPath);
  ASSERT_EQ(reqs.size(), 3u);
  // Pages count from 1, so the third request asks for page 3.
  EXPECT_EQ(Param(reqs[2], "pageNum"), "3");
  EXPECT_EQ(Param(reqs[0], "logTime"), "2024-01-05");
  EXPECT_EQ(Param(reqs[0], "linkId"), "SN1");
  EXPECT_EQ(Param(reqs[0], "pageSize"), "1000");
}

TEST_F(FileQueryTest, AlarmSnapshotFailures) {
  struct Case {
    boost::json::object answer;
    std::string error;
    size_t requests;
  };
  // One row with a total of 0 is still a success, and the row is kept. A total of 10001 is refused
  // on the first page, before the other pages are fetched. A code in the answer other than 200 is
  // reported with its message, while an HTTP status of 503 is reported as a failed response with
  // the prefix of the inner request helper.
  std::vector<Case> cases = {
      {Answer(Envelope(200, Snapshots(1, 0), "", 0)), "", 1},
      {Answer(Envelope(200, Snapshots(1000, 0), "", 10001)), "[QueryAlarmSnapshotInfo] 数据超过10000条", 1},
      {Answer(Envelope(404, nullptr, "none")), "[QueryAlarmSnapshotInfo] 查询失败 code: 404, message: none",
       1},
      {{{"status", 503}}, "[QueryAlarmSnapshotInfo] [HttpGet] Response failed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The fake and the login are cleared for each case, so that the request count below belongs to
    // this case alone.
    fake().Reset();
    vorra_pro::SetLoginInfo({});
    fake().Script("GET", std::string(kSnapshotPath), {c.answer});
    auto res = vorra_pro::QueryAlarmSnapshotInfo("SN1", "2024-01-05");
    // An empty text stands for success, which lets one comparison cover both outcomes.
    EXPECT_EQ(res ? "" : res.error().message, c.error);
    EXPECT_EQ(fake().Requests(kSnapshotPath).size(), c.requests);
  }
}

TEST_F(FileQueryTest, EmsLogCallPostsJsonAndNeedsATrueResult) {
  struct Case {
    boost::json::object answer;
    std::string error;
  };
  // Code 200 is not enough here: a false or missing result is a refusal too. The error text prints
  // the missing one as <nil>, and leaves the result out altogether when the code is 500.
  std::vector<Case> cases = {
      {Answer({{"code", 200}, {"result", true}}), ""},
      {Answer({{"code", 200}, {"result", false}, {"message", "offline"}}),
       "[QueryCallEmsLog] 查询失败 code: 200, result: false, message: offline"},
      {Answer({{"code", 200}, {"message", "?"}}),
       "[QueryCallEmsLog] 查询失败 code: 200, result: <nil>, message: ?"},
      {Answer({{"code", 500}, {"message", "boom"}}), "[QueryCallEmsLog] 查询失败 code: 500, message: boom"},
      {{{"body", "oops"}}, "[QueryCallEmsLog] json: syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fake().Script("POST", std::string(kCallPath), {c.answer});
    auto st = vorra_pro::QueryCallEmsLog("SN1", "2024-01-05", 3);
    EXPECT_EQ(st ? "" : st.error().message.substr(0, c.error.size()), c.error);
  }
  // The cases call with the same arguments, so the first recorded request can stand for the
  // others.
  auto req = fake().Requests(kCallPath).at(0);
  EXPECT_EQ(HeaderValues(req, "Content-Type"), std::vector<std::string>{"application/json"});
  // Both sides are parsed before they are compared, so key order and spacing in the body do not
  // matter. The one serial fills gatewayId, logEqSn and logId.
  EXPECT_EQ(boost::json::parse(req.at("body").as_string()),
            boost::json::parse(R"({"gatewayId":"SN1","logEqSn":"SN1","logId":"SN1","logTime":"2024-01-05",)"
                               R"("logType":3,"lang":"ZH_CN"})"));
}

TEST_F(FileQueryTest, EmsLogCallRecordReturnsTheFirstMatch) {
  // Time and type must both match exactly. Id 1 fails on its type, id 2 on the trailing space in
  // its time; id 3 is the first match, and id 4, which would match as well, comes too late.
  boost::json::array records = {
      {{"id", 1}, {"logTime", "2024-01-05"}, {"codeType", 2}},
      {{"id", 2}, {"logTime", "2024-01-05 "}, {"codeType", 3}},
      {{"id", 3}, {"logTime", "2024-01-05"}, {"codeType", 3}, {"fileUrl", "a/b.tar.gz"}},
      {{"id", 4}, {"logTime", "2024-01-05"}, {"codeType", 3}},
  };
  fake().Script("GET", std::string(kRecordPath), {Answer(Envelope(200, records))});
  auto found = vorra_pro::QueryEmsLogCallRecord("SN1", "2024-01-05", 3);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->id, 3);
  // No record carries this date. Finding nothing is an error, not a success with an empty record.
  auto none = vorra_pro::QueryEmsLogCallRecord("SN1", "2024-01-06", 3);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "[QueryEmsLogCallRecord] 没有召唤日志");
  auto req = fake().Requests(kRecordPath).at(0);
  EXPECT_EQ(Param(req, "linkId"), "SN1");
  EXPECT_EQ(Param(req, "pageIndex"), "1");
  EXPECT_EQ(Param(req, "pageSize"), "1000");
  EXPECT_EQ(Param(req, "pageNum"), "1");
}

TEST_F(FileQueryTest, EmsLogDownloadKeepsTheRawBody) {
  // The explicit length keeps the zero byte: built from the bare literal, the string would end
  // after three bytes. The comparison below would then miss a body cut at that byte.
  std::string bytes("\x1f\x8b\x08\x00 gz", 7);
  // Answers are described in JSON, whose strings cannot hold arbitrary bytes, so the body is given
  // in base64.
  fake().Script("GET", "/hes-upload/v1/file/download/group1/M00/log.tar.gz",
                {{{"body_b64", "H4sIACBneg=="}}});
  auto body = vorra_pro::QueryDownloadEmsLogFile("group1/M00/log.tar.gz");
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, bytes);
  auto req = fake().Requests("/hes-upload/v1/file/download/group1/M00/log.tar.gz").at(0);
  // The question mark is sent even though no parameters follow it.
  EXPECT_EQ(req.at("target").as_string(), "/hes-upload/v1/file/download/group1/M00/log.tar.gz?");
  // The download carries the login token too, compared here with the one the client holds after
  // the call.
  EXPECT_EQ(HeaderValues(req, "Logintoken"), std::vector<std::string>{vorra_pro::LoginInfo().token});
}

TEST_F(FileQueryTest, FaultCatalogueEmptyAnswers) {
  struct Case {
    boost::json::object answer;
    std::string error;
    size_t items;
  };
  // An answer of 200 without a result counts as an empty catalogue, and so does code 400 with this
  // one message; code 400 with "bad serial" stays an error. A closed connection and HTTP status
  // 500 also come back as success with no items, so a caller cannot tell them from an empty
  // catalogue by the result.
  std::vector<Case> cases = {
      {Answer(Envelope(200, boost::json::array{{{"idx", 4}, {"indexNumber", "04"}}})), "", 1},
      {Answer(Envelope(200)), "", 0},
      {Answer(Envelope(400, nullptr, "故障目录为空")), "", 0},
      {Answer(Envelope(400, nullptr, "bad serial")),
       "[QueryFaultRecordCallableList] 查询失败 code: 400, message: bad serial", 0},
      {{{"close", true}}, "", 0},  // unreachable
      {{{"status", 500}}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(boost::json::serialize(c.answer));
    fake().Script("GET", std::string(kCatalogPath), {c.answer});
    auto res = vorra_pro::QueryFaultRecordCallableList(2, "SN1");
    EXPECT_EQ(res ? "" : res.error().message, c.error);
    if (res) {
      EXPECT_EQ(res->size(), c.items);
    }
  }
  // The two entries come from the closed connection and the status 500, and are the one trace
  // those failures leave. The logged name starts with a small q, unlike the prefix in the returned
  // error.
  EXPECT_EQ(log_->Count("[queryFaultRecordCallableList] Response failed"), 2u);
  auto req = fake().Requests(kCatalogPath).at(0);
  EXPECT_EQ(Param(req, "deviceSerial"), "SN1");
  EXPECT_EQ(Param(req, "callType"), "2");
}

TEST_F(FileQueryTest, FaultRecordingCall) {
  constexpr std::string_view path = "/hes-gateway/manage/callFaultRecording";
  // An empty index list is refused before anything is sent. This part has to come first, because
  // it checks that the fake has seen no request at all, on whatever path.
  auto none = vorra_pro::QueryCellFaultRecord(1, "SN1", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "[QueryCellFaultRecord] 未选择召唤数据idx");
  EXPECT_TRUE(fake().Requests().empty());

  // The result may have any form here, as the code alone decides; the EMS log call above also
  // wants a true result.
  fake().Script("POST", std::string(path),
                {Answer({{"code", 200}, {"result", {{"any", "shape"}}}}),
                 Answer({{"code", 501}, {"message", "busy"}})});
  ASSERT_TRUE(vorra_pro::QueryCellFaultRecord(1, "SN1", {3, 7, 11}));
  auto refused = vorra_pro::QueryCellFaultRecord(1, "SN1", {3});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "[QueryCellFaultRecord] 查询失败 code: 501, message: busy");
  auto req = fake().Requests(path).at(0);
  EXPECT_EQ(Param(req, "deviceId"), "SN1");
  // The indexes travel as one comma-separated parameter, in the order given.
  EXPECT_EQ(Param(req, "index"), "3,7,11");
  EXPECT_EQ(Param(req, "callType"), "1");
  // triggerType is not among the call's arguments: the client adds it by itself.
  EXPECT_EQ(Param(req, "triggerType"), "2");
}

TEST_F(FileQueryTest, FaultRecordListsAndSubLists) {
  // A null status must not make the row fail to parse. The row is kept, and its status tests as
  // false.
  fake().Script(
      "GET", "/hes-gateway/manage/lstFaultWaveCall",
      {Answer(Envelope(200, boost::json::array{{{"id", 9}, {"status", nullptr}, {"cellixId", "C"}}}))});
  // This 500 is the code inside the JSON answer, not the HTTP status, so the error can quote both
  // code and message.
  fake().Script("GET", "/hes-gateway/manage/lstSubFaultWave", {Answer(Envelope(500, nullptr, "x"))});
  auto list = vorra_pro::QueryFaultRecordCallRecordList();
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->at(0).id, 9);
  EXPECT_FALSE(list->at(0).status);
  EXPECT_EQ(list->at(0).cellixId, "C");
  EXPECT_EQ(Param(fake().Requests("/hes-gateway/manage/lstFaultWaveCall").at(0), "pageSize"), "50");
  auto sub = vorra_pro::QueryFaultRecordSubList(9);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().message, "[QueryFaultRecordSubList] 查询失败 code: 500, message: x");
  EXPECT_EQ(Param(fake().Requests("/hes-gateway/manage/lstSubFaultWave").at(0), "faultId"), "9");
}

TEST_F(FileQueryTest, FaultExportNamesTheFileFromContentDisposition) {
  struct Case {
    boost::json::value headers;
    std::string name;
  };
  // The name may be quoted or bare, and both %20 and + decode to a space. A broken escape such as
  // %zz gives an empty name, but the download still succeeds with its body. Without a filename, or
  // without the header, the name falls back to download.xls.
  std::vector<Case> cases = {
      {boost::json::object{{"Content-Disposition", "attachment; filename=\"a%20b.xls\""}}, "a b.xls"},
      {boost::json::object{{"Content-Disposition", "attachment;filename=wave+1.csv"}}, "wave 1.csv"},
      {boost::json::object{{"Content-Disposition", "attachment; filename=\"bad%zz.xls\""}}, ""},
      {boost::json::object{{"Content-Disposition", "attachment"}}, "download.xls"},
      {boost::json::object{}, "download.xls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().Script("GET", std::string(kExportPath), {{{"body", "col1,col2"}, {"headers", c.headers}}});
    auto res = vorra_pro::QueryDownloadFaultRecordData(5, 6);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->first, c.name);
    EXPECT_EQ(res->second, "col1,col2");
  }
  // The first argument, 5, is sent as faultId and the second, 6, as id; swapping them would still
  // compile.
  auto req = fake().Requests(kExportPath).at(0);
  EXPECT_EQ(Param(req, "faultId"), "5");
  EXPECT_EQ(Param(req, "id"), "6");
  EXPECT_EQ(Param(req, "lang"), "ZH_CN");
}

}  // namespace
