/*
 * Answers the shutdown statistics endpoints by checking the query, calling the service of the same
 * subject and wrapping the result in the shared envelope. A bad date ends in Fail, a service error
 * in Failed with a fixed answer text and its own log line, and a result in Success. The handlers
 * keep no state between requests.
 */
#include "controllers/shutdown_statistics.hpp"

#include "controllers/response.hpp"
#include "logger/logger.hpp"
#include "services/shutdown_statistics.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace controllers {

namespace {

constexpr std::string_view kInvalidDate = "Invalid request para date.";
constexpr std::string_view kDateReadFailed = "Shutdown statistics date read failed.";
constexpr std::string_view kStatsReadFailed = "Shutdown statistics read failed.";

::Status AnswerDate(http::Context& c) {
  // Both date routes come through here, so the dashboard and the management view give the same
  // answer and log the same line on failure.
  auto date = services::GetShutdownStatisticsDate();
  if (!date) return Failed(c, date.error(), {.answer = kDateReadFailed, .log = "查询Shutdown统计日期失败"});
  return Success(c, boost::json::value(*date));
}

}  // namespace

::Status GetShutdownStatisticsDate(http::Context& c) {
  return AnswerDate(c);
}

::Status GetShutdownManageDate(http::Context& c) {
  return AnswerDate(c);
}

::Status GetShutdownStatistics(http::Context& c) {
  const std::string date = c.Query("date");
  // ParseDay only checks the text here; its result is dropped and the service gets the string as
  // it was sent.
  if (date.empty() || !timeutil::ParseDay(date)) return Fail(c, kInvalidDate);
  auto info = services::GetShutdownStatistics(date);
  if (!info) return Failed(c, info.error(), {.answer = kStatsReadFailed, .log = "查询Shutdown统计数据失败"});
  return Success(c, jsonfields::Write(*info));
}

::Status GetShutdownInfoMap(http::Context& c) {
  std::optional<std::string> date;
  // An empty value, as in "?date=", counts as no date, so the service gets nullopt rather than an
  // empty string.
  if (std::string q = c.Query("date"); !q.empty()) date = std::move(q);
  auto siteMap = services::GetShutdownInfoMap(date);
  if (!siteMap)
    return Failed(c, siteMap.error(), {.answer = kStatsReadFailed, .log = "查询Shutdown站点信息失败"});
  return Success(c, domain::ToJson(*siteMap));
}

}  // namespace controllers
