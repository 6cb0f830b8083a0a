/*
 * Lists connected devices page by page and passes a command from the request body to one of them,
 * answering with its output. Both handlers check their input before calling the service.
 * RegisterXlogRoutes ties them to their paths.
 */
#include "controllers/xlog.hpp"

#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "controllers/params.hpp"
#include "controllers/response.hpp"
#include "logger/logger.hpp"
#include "services/xlog.hpp"

namespace controllers {

::Status GetXlogManageSiteList(http::Context& c) {
  // The connection list pages itself without overflow, so a page beyond the end is only empty.
  auto pageNum = PositiveQuery(c, "pageNum", 1);
  auto pageSize = PositiveQuery(c, "pageSize", 20);
  if (!pageNum || !pageSize) return Fail(c, "Invalid request para");
  // The casts rely on negative numbers being turned away above: -1 would become
  // 18446744073709551615.
  auto page = services::GetXlogManageList(static_cast<uint64_t>(*pageNum), static_cast<uint64_t>(*pageSize));
  boost::json::array rows;
  rows.reserve(page.data.size());
  for (const auto& r : page.data) rows.push_back(boost::json::object{{"sn", r.sn}, {"uuid", r.uuid}});
  boost::json::object out;
  out["data"] = std::move(rows);
  // Size and number come from the page the service returned, not from the query, so they describe
  // the rows beside them.
  out["pageSize"] = page.pageSize;
  out["pageNum"] = page.pageNum;
  out["total"] = page.total;
  return Success(c, out);
}

::Status PostXlogTerminalSend(http::Context& c) {
  std::string uuid = c.Params("uuid");
  logger::Stderr().Println(uuid);
  boost::system::error_code ec;
  auto body = boost::json::parse(c.Body(), ec);
  if (ec || !body.is_string()) return Fail(c, "Invalid request body");
  auto out = services::SendXlogCmd(uuid, std::string(body.get_string()));
  // The service's own error text is the answer, and with no log text Failed writes no line. The
  // view points into out, which outlives the call.
  if (!out) return Failed(c, out.error(), {.answer = out.error().message});
  return Success(c, boost::json::string(*out));
}

// listRunsOn applies to the list only; sending a command keeps the router's default.
void RegisterXlogRoutes(http::Group& api, http::RunOn listRunsOn) {
  api.Get("/xlog/manage/siteList", GetXlogManageSiteList, listRunsOn);
  api.Post("/xlog/terminal/:uuid", PostXlogTerminalSend);
}

}  // namespace controllers
