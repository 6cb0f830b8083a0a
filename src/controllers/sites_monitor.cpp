/*
 * Serves two groups of endpoints: monitor configurations kept in the store, and live views of
 * single or several sites fetched through the service. Configuration handlers choose their own
 * failure text and decide what a missing result looks like in the answer. The site views all end
 * in AnswerView, which turns the service's result or error into the response. No state is kept
 * here between requests.
 */
#include "controllers/sites_monitor.hpp"

#include <charconv>
#include <chrono>
#include <exception>
#include <optional>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "controllers/params.hpp"
#include "controllers/response.hpp"
#include "domain/sites_monitor.hpp"
#include "logger/logger.hpp"
#include "services/sites_monitor.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace controllers {

namespace {

// The answer text for a failed site view; the configuration handlers use the shared read, write
// and delete texts instead.
constexpr std::string_view kQueryFailed = "vorra_pro query failed.";

// Gives one JSON object per configuration, in the order of the input; an empty input gives [], not
// null.
boost::json::value ConfigList(const std::vector<domain::SitesMonitorConfig>& configs) {
  boost::json::array out;
  out.reserve(configs.size());
  for (const auto& cfg : configs) out.push_back(ToJson(cfg));
  return out;
}

// Answers a platform view: the platform's envelope as the data, or the logged query failure.
template <class R>
::Status AnswerView(http::Context& c, const R& res, std::string_view logText) {
  // The callers pass the service's result as a temporary. It lives until the whole call has ended,
  // so a reference is enough for both the error and the value.
  if (!res) return Failed(c, res.error(), {.answer = kQueryFailed, .log = logText});
  return Success(c, boost::json::value_from(*res));
}

}  // namespace

::Status GetSitesMonitorNameList(http::Context& c) {
  auto names = services::SitesMonitorNameList();
  if (!names) return Failed(c, names.error(), {.answer = kReadFailed, .log = "查询站点监控管理名称表错误。"});
  // There are two levels to test: the outer one says whether the read worked, the inner one
  // whether there is a list. A read that worked but found none answers 200 with null as the data.
  return Success(c, *names ? jsonfields::Write(**names) : boost::json::value(nullptr));
}

::Status GetSitesMonitorAllConfig(http::Context& c) {
  auto configs = services::SitesMonitorAllConfig();
  if (!configs) return Failed(c, configs.error(), {.answer = kReadFailed, .log = "查询所有监控配置错误。"});
  // The same two levels as for the name list: null when nothing was found, an array when there is
  // a list, even an empty one.
  return Success(c, *configs ? ConfigList(**configs) : boost::json::value(nullptr));
}

::Status CreateSitesMonitorConfig(http::Context& c) {
  auto body = ReadBody<domain::SitesMonitorConfig>(c);
  if (!body) return Fail(c, kInvalidBody);
  if (auto st = services::CreateSitesMonitorConfig(*body); !st)
    return Failed(c, st.error(), {.answer = kWriteFailed, .log = "创建一个监控配置错误。"});
  // Answers with the configuration as parsed from the request; nothing is read back after the
  // write.
  return Success(c, ToJson(*body));
}

::Status GetSitesMonitorConfig(http::Context& c) {
  auto config = services::SitesMonitorConfig(c.Params("name"));
  if (!config) return Failed(c, config.error(), {.answer = kReadFailed, .log = "查询单个监控配置错误。"});
  // A name without a configuration is not an error: it answers 200 with an empty array, where a
  // found one answers with an object. Clients may tell the two apart by that type.
  if (!*config) return Success(c, boost::json::array());
  return Success(c, ToJson(**config));
}

::Status UpdateSitesMonitorConfig(http::Context& c) {
  auto body = ReadBody<domain::SitesMonitorConfig>(c);
  if (!body) return Fail(c, kInvalidBody);
  // The configuration to change is named by the path, whatever the body contains.
  if (auto st = services::UpdateSitesMonitorConfig(c.Params("name"), *body); !st)
    return Failed(c, st.error(), {.answer = kWriteFailed, .log = "更新一个监控配置错误。"});
  return Success(c, ToJson(*body));
}

::Status UpdateSitesMonitorPageConfig(http::Context& c) {
  auto body = ReadBody<domain::MonitorPageConfig>(c);
  if (!body) return Fail(c, kInvalidBody);
  if (auto st = services::UpdateSitesMonitorPageConfig(c.Params("name"), *body); !st)
    return Failed(c, st.error(), {.answer = kWriteFailed, .log = "更新一个监控页面配置错误。"});
  return Success(c, jsonfields::Write(*body));
}

::Status DeleteSitesMonitorConfig(http::Context& c) {
  if (auto st = services::DeleteSitesMonitorConfig(c.Params("name")); !st)
    return Failed(c, st.error(), {.answer = kDeleteFailed, .log = "删除一个监控错误。"});
  // Status and the empty return are the whole answer: a 204 response carries no body.
  c.Status(204);
  return {};
}

::Status GetSiteInfoList(http::Context& c) {
  auto body = ReadBody<domain::SiteBaseInfoPara>(c);
  if (!body) return Fail(c, kInvalidBody);
  return AnswerView(c, services::SiteInfoList(*body), "查询批量站点信息表错误。");
}

::Status GetOneSiteInfo(http::Context& c) {
  return AnswerView(c, services::OneSiteInfo(c.Params("site")), "查询单个站点信息错误。");
}

::Status GetOneSiteModeInfo(http::Context& c) {
  return AnswerView(c, services::OneSiteModeInfo(c.Params("site")), "查询单个站点工作模式信息错误。");
}

::Status GetOneSitePowerFlow(http::Context& c) {
  // The day is parsed before the service is asked, so a day that cannot be read never causes a
  // platform query. Unlike the other views, this failure has its own answer text and log line.
  auto day = timeutil::ParseDay(c.Params("day"));
  if (!day)
    return Failed(c, day.error(),
                  {.answer = "day parament error.", .log = "查询单个站点功率流参数错误。(day)"});
  return AnswerView(c, services::OneSitePowerFlow(c.Params("site"), *day), "查询单个站点功率流错误。");
}

::Status GetOneSiteAlarmList(http::Context& c) {
  return AnswerView(c, services::OneSiteAlarmList(c.Params("site")), "查询单个站点告警列表错误。");
}

}  // namespace controllers
