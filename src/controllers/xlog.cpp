#include "controllers/xlog.hpp"

#include <charconv>
#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "controllers/response.hpp"
#include "logger/logger.hpp"
#include "services/xlog.hpp"

namespace controllers {

namespace {

// A positive decimal integer, else nothing. An empty parameter takes the default.
std::optional<uint64_t> PositiveParam(const http::Context& c, std::string_view name,
                                      std::string_view fallback) {
  std::string v = c.Query(name);
  if (v.empty()) v = fallback;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

}  // namespace

::Status GetXlogManageSiteList(http::Context& c) {
  auto pageNum = PositiveParam(c, "pageNum", "1");
  auto pageSize = PositiveParam(c, "pageSize", "20");
  if (!pageNum || !pageSize) return Fail(c, "Invalid request para");
  auto page = services::GetXlogManageList(*pageNum, *pageSize);
  boost::json::array rows;
  rows.reserve(page.data.size());
  for (const auto& r : page.data) rows.push_back(boost::json::object{{"sn", r.sn}, {"uuid", r.uuid}});
  boost::json::object out;
  out["data"] = std::move(rows);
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
  if (!out) return Error(c, out.error().message);
  return Success(c, boost::json::string(*out));
}

void RegisterXlogRoutes(http::Group& api) {
  api.Get("/xlog/manage/siteList", GetXlogManageSiteList);
  api.Post("/xlog/terminal/:uuid", PostXlogTerminalSend);
}

}  // namespace controllers
