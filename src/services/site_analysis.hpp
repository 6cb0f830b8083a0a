#pragma once
// Site analysis records: create and update store the record and enqueue its task; the rest reads and
// writes the record.
#include <cstdint>
#include <string>

#include "domain/error.hpp"
#include "domain/res_page.hpp"
#include "domain/site_analysis.hpp"

namespace services {

Result<domain::ResPage<domain::SiteAnalysisInfo>> GetSiteAnalysisManageList(
    int64_t pageNum, int64_t pageSize, const domain::SiteAnalysisListFilter& filter);
Result<domain::SiteAnalysisConfig> GetSiteAnalysisConfig(const domain::ObjectId& id);
Result<domain::SiteAnalysisDataInfo> GetSiteAnalysisData(const domain::ObjectId& id);
// A store failure is returned; a failed enqueue is only logged, the record then stays "pending".
Status InsertSiteAnalysisConfig(const domain::SiteAnalysisConfigWrite& w);
Status UpdateSiteAnalysisConfig(const domain::ObjectId& id, const domain::SiteAnalysisConfigWrite& w);
Status UpdateSiteAnalysisDescription(const std::string& description, const domain::ObjectId& id);
Status DeleteSiteAnalysisConfig(const domain::ObjectId& id);

}  // namespace services
