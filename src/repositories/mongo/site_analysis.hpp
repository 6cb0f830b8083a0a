#pragma once
// Site analysis records in the collection "SiteAnalysisConfig", addressed by "_id". Every operation runs
// under the store's 5-second deadline; updates are single-document upserts, so updating a missing record
// creates one that holds only the fields written.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/object_id.hpp"
#include "domain/res_page.hpp"
#include "domain/site_analysis.hpp"

namespace mongo {

// Rows matching `filter` in the order they were made ("_id" ascending), skipping pageSize * (pageNum - 1);
// `total` counts all matches.
Result<domain::ResPage<domain::SiteAnalysisInfo>> GetSiteAnalysisManageList(
    int64_t pageNum, int64_t pageSize, const domain::SiteAnalysisListFilter& filter);
// The first automatic analysis of the site covering exactly `day` (its period starts and ends there), in
// the order of the list; nothing when there is none.
Result<std::optional<domain::SiteAnalysisInfo>> FindAutoSiteAnalysis(const std::string& sn,
                                                                     const std::string& day);
// No such record is an error.
Result<domain::SiteAnalysisConfig> GetSiteAnalysisConfig(const domain::ObjectId& id);
// A new "pending" record from the write record; answers its id (the store's when the write record has none).
Result<domain::ObjectId> InsertSiteAnalysisConfig(bool autoTrigger, const domain::SiteAnalysisConfigWrite& w);
// Rewrites the fields of the write record, back to "pending" with emptied results. A write record whose
// id differs from `id` is refused.
Status UpdateSiteAnalysisConfig(const domain::ObjectId& id, const domain::SiteAnalysisConfigWrite& w);
Status UpdateSiteAnalysisDescription(const std::string& description, const domain::ObjectId& id);
Status UpdateSiteAnalysisResult(std::string_view progress, const domain::ObjectId& id);
// Deleting a missing record succeeds.
Status DeleteSiteAnalysisConfig(const domain::ObjectId& id);
// An empty list is stored as null.
Status InsertSiteAnalysisTimeline(const std::vector<domain::TimelineItem>& items, const domain::ObjectId& id);
Status InsertSiteAnalysisRuntime(const std::vector<domain::RuntimeItem>& items, const domain::ObjectId& id);

}  // namespace mongo
