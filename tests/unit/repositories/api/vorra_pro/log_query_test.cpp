// The two time-range log queries: day windows, backward paging, pacing, caps and retries.
#include <chrono>

#include <gtest/gtest.h>

#include "repositories/api/vorra_pro/vorra_pro.hpp"
#include "support/platform/platform_fixture.hpp"

namespace {

using namespace std::chrono;
using testfake::HasParam;
using testfake::Param;
using testfake::PlatformTest;
using vorra_pro::FormatDateTime;

constexpr std::string_view kMqttPath = "/hes-gateway/manage/iotMqttCommlogs";
constexpr std::string_view kEventPath = "/hes-gateway/manage/iotDeviceRunLogs";

// Shorthand for times in the tests; `text` must have the exact layout that ParseDateTime accepts.
sys_seconds At(std::string_view text) {
  return vorra_pro::ParseDateTime(text).value();
}

TEST(DayWindows, CutsTheRangeAtCalendarDays) {
  struct Case {
    const char* start;
    const char* end;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // A window ends at 23:59:59 or at the end of the range, and the next one starts at midnight, so
  // neighbours share no second. Starting in the last second of a day gives a window whose start
  // equals its end. A range ending at midnight gets no window for that last day, and equal start
  // and end give none at all. The third case also crosses a leap day.
  std::vector<Case> cases = {
      {"2024-01-01 10:00:00",
       "2024-01-03 08:00:00",
       {{"2024-01-01 10:00:00", "2024-01-01 23:59:59"},
        {"2024-01-02 00:00:00", "2024-01-02 23:59:59"},
        {"2024-01-03 00:00:00", "2024-01-03 08:00:00"}}},
      {"2024-01-01 23:59:59",
       "2024-01-02 00:00:10",
       {{"2024-01-01 23:59:59", "2024-01-01 23:59:59"}, {"2024-01-02 00:00:00", "2024-01-02 00:00:10"}}},
      {"2024-02-28 00:00:00",
       "2024-03-01 00:00:00",
       {{"2024-02-28 00:00:00", "2024-02-28 23:59:59"}, {"2024-02-29 00:00:00", "2024-02-29 23:59:59"}}},
      {"2024-01-01 10:00:00", "2024-01-01 10:00:00", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto windows = vorra_pro::DayWindows(At(c.start), At(c.end));
    ASSERT_TRUE(windows);
    std::vector<std::pair<std::string, std::string>> got;
    // Compared as text, so that a failure prints readable times.
    for (const auto& w : *windows) got.emplace_back(FormatDateTime(w.start), FormatDateTime(w.end));
    EXPECT_EQ(got, c.want);
  }
}

TEST(DateTime, ParsesOnlyTheExactLayout) {
  EXPECT_EQ(FormatDateTime(At("2024-02-29 23:59:59")), "2024-02-29 23:59:59");
  // A date that does not exist is refused rather than rolled over: 30 February does not become 1
  // March. Hour 24, a one-digit month, a T between date and time, and text after the seconds are
  // refused as well.
  for (const char* bad : {"2024-02-30 00:00:00", "2024-1-01 00:00:00", "2024-01-01T00:00:00",
                          "2024-01-01 24:00:00", "2024-01-01 00:00:00Z", ""})
    EXPECT_FALSE(vorra_pro::ParseDateTime(bad)) << bad;
}

// `n` records, one per second counting down from `newest`, all of serial SN1 and command type "up".
boost::json::array MqttRecords(std::string_view newest, int n, int step = 1) {
  boost::json::array out;
  sys_seconds t = At(newest);
  // `step` is in seconds: 1 gives neighbouring seconds, 86400 one record a day, and 0 puts the
  // whole set into a single second. logData holds the index, which tells records of the same time
  // apart.
  for (int i = 0; i < n; ++i) {
    out.push_back({{"cmdType", "up"},
                   {"gatewayId", "SN1"},
                   {"logData", std::to_string(i)},
                   {"logTime", FormatDateTime(t - seconds{i * step})}});
  }
  return out;
}

class LogQueryTest : public PlatformTest {
 protected:
  // Serves the records as a data set instead of scripted answers, so that the windows asked for
  // decide what comes back. Each pair names a request parameter and the record field it is matched
  // against.
  void LoadMqtt(boost::json::array records) {
    fake().Dataset(kMqttPath, std::move(records), {{"searchName", "gatewayId"}, {"cmdTypes", "cmdType"}});
  }
  // The time window of each request to `path`. It shows both how a range was cut into days and
  // where a full page made the query ask again.
  std::vector<std::pair<std::string, std::string>> Windows(std::string_view path) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& r : fake().Requests(path)) out.emplace_back(Param(r, "startTime"), Param(r, "endTime"));
    return out;
  }
};

TEST_F(LogQueryTest, MqttWalkAsksEachDayAndPacesEveryPage) {
  LoadMqtt(MqttRecords("2024-01-03 07:00:00", 3, 86400));  // one a day; 01-01 07:00 is before the range
  auto res = vorra_pro::QueryMqttLogListOnTimeRange("SN1", "up", At("2024-01-01 10:00:00"),
                                                    At("2024-01-03 08:00:00"));
  ASSERT_TRUE(res) << res.error().message;
  ASSERT_EQ(res->size(), 2u);
  EXPECT_EQ(res->front().logTime, "2024-01-02 07:00:00");  // windows in time order
  EXPECT_EQ(Windows(kMqttPath), (std::vector<std::pair<std::string, std::string>>{
                                    {"2024-01-01 10:00:00", "2024-01-01 23:59:59"},
                                    {"2024-01-02 00:00:00", "2024-01-02 23:59:59"},
                                    {"2024-01-03 00:00:00", "2024-01-03 08:00:00"}}));
  auto first = fake().Requests(kMqttPath).at(0);
  EXPECT_EQ(Param(first, "searchName"), "SN1");
  EXPECT_EQ(Param(first, "cmdTypes"), "up");
  EXPECT_EQ(Param(first, "timeType"), "1");
  EXPECT_EQ(Param(first, "pageSize"), "1000");
  EXPECT_EQ(Param(first, "pageNum"), "1");
  EXPECT_EQ(Param(first, "lang"), "ZH_CN");
  // One sleep of a second per page: three windows with one page each make three sleeps, so the
  // number does not depend on whether a page held records.
  EXPECT_EQ(sleeps_, std::vector<milliseconds>(3, seconds{1}));
}

TEST_F(LogQueryTest, FullPageAsksTheWindowAgainBelowItsLastRecord) {
  // One record per second from 12:00:00 down. The first page holds 1000 of them and ends at
  // 11:43:21, which is 999 seconds earlier. The second request reaches up to that same second and
  // brings 501 more, 1501 in all.
  LoadMqtt(MqttRecords("2024-01-01 12:00:00", 1500));
  auto res = vorra_pro::QueryMqttLogListOnTimeRange("SN1", "up", At("2024-01-01 00:00:00"),
                                                    At("2024-01-01 23:00:00"));
  ASSERT_TRUE(res) << res.error().message;
  // The record at the page boundary comes back on both pages; nothing is removed.
  EXPECT_EQ(res->size(), 1501u);
  // Index 999 is the last record of the full first page. Paging works by moving the window's end
  // down to its time, while the start stays where it was.
  auto lastOfFirstPage = (*res)[999].logTime;
  EXPECT_EQ(Windows(kMqttPath),
            (std::vector<std::pair<std::string, std::string>>{{"2024-01-01 00:00:00", "2024-01-01 23:00:00"},
                                                              {"2024-01-01 00:00:00", lastOfFirstPage}}));
  EXPECT_EQ((*res)[1000].logTime, lastOfFirstPage);
  // The second page is not full, so no third request follows.
  EXPECT_EQ(sleeps_.size(), 2u);
}

TEST_F(LogQueryTest, FullPageAtThePageEndsSecondDoesNotRepeatForever) {
  // The first page is full, and its last record lies in the very second at which the window ends.
  // Asking again with the same end would bring the same page for ever, so the end moves back by
  // one second. The other 200 records of 23:59:59 are not fetched, which leaves 1000 + 3 = 1003.
  auto same = MqttRecords("2024-01-01 23:59:59", 1200, 0);  // 1200 records in one second
  // Three older records give the second request something to find.
  for (auto& r : MqttRecords("2024-01-01 23:59:58", 3)) same.push_back(r);
  LoadMqtt(same);
  auto res = vorra_pro::QueryMqttLogListOnTimeRange("SN1", "up", At("2024-01-01 00:00:00"),
                                                    At("2024-01-02 00:00:00"));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->size(), 1003u);
  EXPECT_EQ(Windows(kMqttPath), (std::vector<std::pair<std::string, std::string>>{
                                    {"2024-01-01 00:00:00", "2024-01-01 23:59:59"},
                                    {"2024-01-01 00:00:00", "2024-01-01 23:59:58"}}));
}

TEST_F(LogQueryTest, MqttTotalCapAndRefusal) {
  struct Case {
    boost::json::object answer;
    std::string error;  // "" = success
  };
  // The cap is checked against the reported total, not the rows received, which are none here.
  // Exactly 100000 passes and 100001 is refused.
  std::vector<Case> cases = {
      {Envelope(200, boost::json::array{}, "", 100000), ""},
      {Envelope(200, boost::json::array{}, "", 100001), "超出数据请求上限 - Total: 100001 (>10万)"},
      {Envelope(500, nullptr, "busy"), "[queryMqttLogListOnePage] 查询失败 code: 500, message: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fake().Reset();
    vorra_pro::SetLoginInfo({});
    fake().Script("GET", std::string(kMqttPath), {Answer(c.answer)});
    // The range touches two calendar days, so a success makes two requests, while an error in the
    // first window leaves the second unasked.
    auto res = vorra_pro::QueryMqttLogListOnTimeRange("SN1", "up", At("2024-01-01 00:00:00"),
                                                      At("2024-01-02 12:00:00"));
    EXPECT_EQ(res ? "" : res.error().message, c.error);
    EXPECT_EQ(fake().Requests(kMqttPath).size(), c.error.empty() ? 2u : 1u);  // no retry, the walk stops
  }
}

TEST_F(LogQueryTest, RangeChecksComeBeforeAnyRequest) {
  auto backwards = vorra_pro::QueryMqttLogListOnTimeRange("SN1", "up", At("2024-01-02 00:00:00"),
                                                          At("2024-01-01 00:00:00"));
  ASSERT_FALSE(backwards);
  EXPECT_EQ(backwards.error().message, "startTime > endTime");
  auto empty = vorra_pro::QueryEventOrAlarmListOnTimeRange("SN1", At("2024-01-01 00:00:00"),
                                                           At("2024-01-01 00:00:00"), 1);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A reversed range is an error and an empty one a success, but neither sends anything. The list
  // is read without a path, so a login request would show up here too.
  EXPECT_TRUE(fake().Requests().empty());
}

TEST_F(LogQueryTest, UnparsableLastLogTimeEndsTheQuery) {
  // The page is full on purpose: the walk then needs the logTime of the last record to work out
  // the next window. As that text is no time, the whole query fails, and the 1000 rows already
  // received are not returned.
  auto answer = MqttRecords("2024-01-01 12:00:00", 1000);
  answer.back().as_object()["logTime"] = "yesterday";
  fake().Script("GET", std::string(kMqttPath), {Answer(Envelope(200, answer, "", 1000))});
  auto res = vorra_pro::QueryMqttLogListOnTimeRange("SN1", "up", At("2024-01-01 00:00:00"),
                                                    At("2024-01-01 23:00:00"));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message.find("yesterday"), std::string::npos);
}

TEST_F(LogQueryTest, EventAndAlarmKindsSendTheirFilters) {
  // The user id is no argument of the query. It is set on the fake platform here and has to
  // reappear in each event request.
  fake().Configure({{"userId", 31}});
  fake().Script("GET", std::string(kEventPath),
                {Answer(Envelope(200, boost::json::array{{{"logTime", "2024-01-01 01:00:00"}}}))});
  // One window with one page per kind makes three requests, in the order of this list.
  for (int kind : {1, 2, 0}) {
    auto res = vorra_pro::QueryEventOrAlarmListOnTimeRange("SN1", At("2024-01-01 00:00:00"),
                                                           At("2024-01-01 06:00:00"), kind);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->size(), 1u);
  }
  auto reqs = fake().Requests(kEventPath);
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(Param(r, "userId"), "31");
    EXPECT_EQ(Param(r, "searchName"), "SN1");
    EXPECT_EQ(Param(r, "startTime"), "2024-01-01 00:00:00");
    EXPECT_EQ(Param(r, "endTime"), "2024-01-01 06:00:00");
    EXPECT_EQ(Param(r, "timeType"), "1");
  }
  // The kinds are shifted by one on the wire: 1 becomes logType 0 and 2 becomes logType 1. Kind 0
  // must leave the parameter out altogether, which is why HasParam is used for it instead of
  // comparing with an empty value.
  EXPECT_EQ(Param(reqs[0], "logType"), "0");
  EXPECT_FALSE(HasParam(reqs[0], "alarmCode"));
  EXPECT_EQ(Param(reqs[1], "logType"), "1");
  EXPECT_EQ(Param(reqs[1], "alarmCode"), "");
  EXPECT_FALSE(HasParam(reqs[2], "logType"));
  EXPECT_FALSE(HasParam(reqs[2], "alarmCode"));
  EXPECT_TRUE(sleeps_.empty());  // only the MQTT walk paces itself
}

TEST_F(LogQueryTest, EventPageRetriesRefusalsFiveSecondsApart) {
  auto ok = Answer(Envelope(200, boost::json::array{{{"logTime", "2024-01-01 01:00:00"}}}));
  auto refused = Answer(Envelope(500, nullptr, "busy"));
  // Two refusals and then a success use up all three attempts.
  fake().Script("GET", std::string(kEventPath), {refused, refused, ok});
  auto res = vorra_pro::QueryEventOrAlarmListOnTimeRange("SN1", At("2024-01-01 00:00:00"),
                                                         At("2024-01-01 06:00:00"), 2);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->size(), 1u);
  // One pause after each refusal and none after the success.
  EXPECT_EQ(sleeps_, std::vector<milliseconds>(2, seconds{5}));
  EXPECT_EQ(log_->Count("queryEventOrAlarmListOnePage 查询失败 retry"), 2u);
}

TEST_F(LogQueryTest, EventPageGivesUpAfterThreeAttempts) {
  // The one scripted refusal answers all three attempts.
  fake().Script("GET", std::string(kEventPath), {Answer(Envelope(500, nullptr, "busy"))});
  auto res = vorra_pro::QueryEventOrAlarmListOnTimeRange("SN1", At("2024-01-01 00:00:00"),
                                                         At("2024-01-02 06:00:00"), 1);
  ASSERT_FALSE(res);
  // The final error is a fixed text; the code and message of the refusals are not part of it.
  EXPECT_EQ(res.error().message, "retry failed");
  EXPECT_EQ(fake().Requests(kEventPath).size(), 3u);  // the second window is never asked
  // Three attempts have two pauses between them; there is none after the last, when nothing is
  // left to wait for.
  EXPECT_EQ(sleeps_.size(), 2u);
}

TEST_F(LogQueryTest, EventPageRetriesTransportErrorsAtOnce) {
  // A bad HTTP status and a body that is not JSON are handled alike: the page is asked again
  // without a pause, and logged with another text than a refusal. Both checks below rely on that
  // difference.
  fake().Script("GET", std::string(kEventPath),
                {{{"status", 502}}, {{"body", "not json"}}, Answer(Envelope(200))});
  auto res = vorra_pro::QueryEventOrAlarmListOnTimeRange("SN1", At("2024-01-01 00:00:00"),
                                                         At("2024-01-01 06:00:00"), 0);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_TRUE(res->empty());  // a missing result is an empty page
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(log_->Count("queryEventOrAlarmListOnePageExec failed and retry"), 2u);
}

TEST_F(LogQueryTest, EventWalkPagesBackwardsNewestFirst) {
  boost::json::array records;
  // The MQTT record builder serves here as well, since this test needs no more than the serial and
  // the time.
  for (auto& r : MqttRecords("2024-01-01 20:00:00", 1001)) records.push_back(r);
  fake().Dataset(kEventPath, records, {{"searchName", "gatewayId"}});
  auto res = vorra_pro::QueryEventOrAlarmListOnTimeRange("SN1", At("2024-01-01 00:00:00"),
                                                         At("2024-01-01 23:00:00"), 0);
  ASSERT_TRUE(res) << res.error().message;
  // The first page holds 1000 of the 1001 records. The second starts again at the thousandth and
  // brings two, so that record appears twice: 1000 + 2 = 1002.
  EXPECT_EQ(res->size(), 1002u);
  EXPECT_EQ(res->front().logTime, "2024-01-01 20:00:00");
  // As in the MQTT walk, the second request ends at the time of the last record on the full first
  // page, here 19:43:21.
  EXPECT_EQ(Windows(kEventPath).at(1).second, (*res)[999].logTime);
}

}  // namespace
