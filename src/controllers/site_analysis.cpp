/*
 * Turns site analysis requests into service calls and their results into the response envelope.
 * Each handler first checks its input and answers 400 at the first part that does not parse, so
 * the service is called only with parsed values. A service error then goes through Failed, with
 * the answer text for a read, a write or a delete. The handlers share no state and can run in any
 * order.
 */
#include "controllers/site_analysis.hpp"

#include <boost/json.hpp>

#include "controllers/params.hpp"
#include "controllers/response.hpp"
#include "domain/site_analysis.hpp"
#include "logger/logger.hpp"
#include "services/site_analysis.hpp"

namespace controllers {

::Status GetSitesAnalysisList(http::Context& c) {
  auto page = ReadPageQuery(c);
  if (!page) return Fail(c, kInvalidPara);
  // The filter is filled by position, so the order of its members matters: the second one stays
  // unset, and the others take the query text as it came.
  domain::SiteAnalysisListFilter filter{c.Query("sn"), std::nullopt, c.Query("progress"), c.Query("trigger")};
  auto res = services::GetSiteAnalysisManageList(page->pageNum, page->pageSize, filter);
  if (!res) return Failed(c, res.error(), {.answer = kReadFailed, .log = "查询站点分析列表错误。"});
  // The lambda picks the ToJson for a single row, since that name is also called with the whole
  // page and with the write body.
  return Success(c, domain::ToJson(*res, [](const domain::SiteAnalysisInfo& i) { return ToJson(i); }));
}

::Status CreateSitesAnalysis(http::Context& c) {
  auto body = ReadBody<domain::SiteAnalysisConfigWrite>(c);
  if (!body) return Fail(c, kInvalidBody);
  if (auto st = services::InsertSiteAnalysisConfig(*body); !st)
    return Failed(c, st.error(), {.answer = kWriteFailed, .log = "创建站点分析错误。"});
  // The answer is the parsed body written back as JSON, not a fresh read from the store, so it
  // shows what was understood from the request.
  return Success(c, ToJson(*body));
}

::Status GetOneSiteAnalysisConfig(http::Context& c) {
  auto id = PathObjectId(c);
  if (!id) return Fail(c, kInvalidId);
  auto res = services::GetSiteAnalysisConfig(*id);
  if (!res) return Failed(c, res.error(), {.answer = kReadFailed, .log = "查询站点分析配置错误。"});
  return Success(c, ToJson(*res));
}

::Status UpdateOneSiteAnalysisConfig(http::Context& c) {
  auto body = ReadBody<domain::SiteAnalysisConfigWrite>(c);
  // The body is checked before the id, so a request with both wrong is told about the body.
  if (!body) return Fail(c, kInvalidBody);
  auto id = PathObjectId(c);
  if (!id) return Fail(c, kInvalidId);
  if (auto st = services::UpdateSiteAnalysisConfig(*id, *body); !st)
    return Failed(c, st.error(), {.answer = kWriteFailed, .log = "更新站点分析配置错误。"});
  return Success(c, ToJson(*body));
}

::Status UpdateOneSiteAnalysisDescription(http::Context& c) {
  boost::system::error_code ec;
  // The overload with an error code reports bad JSON through ec instead of throwing.
  boost::json::value v = boost::json::parse(c.Body(), ec);
  // The body must be one JSON string: "new text" with its quotes is accepted, while the bare words
  // or {"description":"new text"} get 400.
  if (ec || !v.is_string()) return Fail(c, kInvalidBody);
  auto id = PathObjectId(c);
  if (!id) return Fail(c, kInvalidId);
  const std::string description(v.get_string());
  if (auto st = services::UpdateSiteAnalysisDescription(description, *id); !st)
    return Failed(c, st.error(), {.answer = kWriteFailed, .log = "更新站点分析描述错误。"});
  // v still holds the string, because description was made as a copy of it.
  return Success(c, v);
}

::Status DeleteOneSiteAnalysis(http::Context& c) {
  auto id = PathObjectId(c);
  if (!id) return Fail(c, kInvalidId);
  if (auto st = services::DeleteSiteAnalysisConfig(*id); !st)
    return Failed(c, st.error(), {.answer = kDeleteFailed, .log = "删除站点分析错误。"});
  // 204 means no content, so a successful delete skips the envelope and returns an empty success.
  c.Status(204);
  return {};
}

::Status GetOneSiteAnalysisData(http::Context& c) {
  auto id = PathObjectId(c);
  if (!id) return Fail(c, kInvalidId);
  auto res = services::GetSiteAnalysisData(*id);
  if (!res) return Failed(c, res.error(), {.answer = kReadFailed, .log = "查询站点分析结果错误。"});
  return Success(c, jsonfields::Write(*res));
}

}  // namespace controllers
