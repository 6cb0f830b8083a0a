#pragma once
// The site analysis endpoints of the /api group.
#include "http/context.hpp"

namespace controllers {

// GET /sitesAnalysis/manage/analysisList
::Status GetSitesAnalysisList(http::Context& c);
// POST /sitesAnalysis/manage/config
::Status CreateSitesAnalysis(http::Context& c);
// GET /sitesAnalysis/manage/config/:id
::Status GetOneSiteAnalysisConfig(http::Context& c);
// POST /sitesAnalysis/manage/config/:id
::Status UpdateOneSiteAnalysisConfig(http::Context& c);
// POST /sitesAnalysis/manage/description/:id
::Status UpdateOneSiteAnalysisDescription(http::Context& c);
// DELETE /sitesAnalysis/manage/config/:id
::Status DeleteOneSiteAnalysis(http::Context& c);
// GET /sitesAnalysis/data/:id
::Status GetOneSiteAnalysisData(http::Context& c);

}  // namespace controllers
