/*
 * Passes site analysis requests on to the repository and, after a create or a configuration
 * update, queues the analysis task. The record is always stored first, because the task carries
 * its id, and a store failure returns before anything is queued. The outcome of queueing is not
 * reported to the caller. Reads, description changes and deletes queue nothing.
 */
#include "services/site_analysis.hpp"

#include "jobs/site_analysis_task.hpp"
#include "repositories/site_analysis_facade.hpp"

namespace services {

namespace {

// The task carries the values as written; it never reads the record back. A failed enqueue leaves the
// request a success and the record "error" (saving the configuration again queues it again).
void Enqueue(const domain::ObjectId& id, const domain::SiteAnalysisConfigWrite& w) {
  (void)jobs::QueueSiteAnalysis(domain::TaskSiteAnalysis{id.Hex(), w.Sn, w.TimePeriod, w.Options}, id);
}

}  // namespace

Result<domain::ResPage<domain::SiteAnalysisInfo>> GetSiteAnalysisManageList(
    int64_t pageNum, int64_t pageSize, const domain::SiteAnalysisListFilter& filter) {
  return repositories::GetSiteAnalysisManageList(pageNum, pageSize, filter);
}

Result<domain::SiteAnalysisConfig> GetSiteAnalysisConfig(const domain::ObjectId& id) {
  return repositories::GetSiteAnalysisConfig(id);
}

// Reads the full configuration and moves out the four fields of the answer.
Result<domain::SiteAnalysisDataInfo> GetSiteAnalysisData(const domain::ObjectId& id) {
  auto c = repositories::GetSiteAnalysisConfig(id);
  if (!c) return std::unexpected(c.error());
  return domain::SiteAnalysisDataInfo{c->Id, std::move(c->Sn), std::move(c->Progress), std::move(c->Data)};
}

// The id exists only once the insert has succeeded, so the task cannot be built earlier.
Status InsertSiteAnalysisConfig(const domain::SiteAnalysisConfigWrite& w) {
  auto id = repositories::InsertSiteAnalysisConfig(false, w);
  if (!id) return std::unexpected(id.error());
  Enqueue(*id, w);
  return {};
}

// Queues a task after each successful update, even if the values are unchanged.
Status UpdateSiteAnalysisConfig(const domain::ObjectId& id, const domain::SiteAnalysisConfigWrite& w) {
  if (auto st = repositories::UpdateSiteAnalysisConfig(id, w); !st) return st;
  Enqueue(id, w);
  return {};
}

// Changes the text without starting a new analysis.
Status UpdateSiteAnalysisDescription(const std::string& description, const domain::ObjectId& id) {
  return repositories::UpdateSiteAnalysisDescription(description, id);
}

Status DeleteSiteAnalysisConfig(const domain::ObjectId& id) {
  return repositories::DeleteSiteAnalysisConfig(id);
}

}  // namespace services
