/*
 * Gathers functions from three namespaces, mongo, pgsql and taskQueue, as replaceable values in
 * one. Callers depend on the signatures and not on where a call ends up. As all share the
 * namespace repositories, a name may occur only once across the three sources.
 */
#pragma once
// Facade entries of site analysis: the record store, the raw log tables and the task enqueue (which the
// shutdown statistics task calls too). Tests may replace any of them.
#include <functional>

#include "repositories/mongo/site_analysis.hpp"
#include "repositories/pgsql/original/log_original.hpp"
#include "taskQueue/task_queue.hpp"

namespace repositories {

// decltype copies the signature, so a changed parameter carries over here by itself, while a fake
// that no longer fits stops compiling. It needs a single function of that name: an overload would
// make the line ambiguous.
inline std::function<decltype(mongo::GetSiteAnalysisManageList)> GetSiteAnalysisManageList =
    mongo::GetSiteAnalysisManageList;
inline std::function<decltype(mongo::FindAutoSiteAnalysis)> FindAutoSiteAnalysis =
    mongo::FindAutoSiteAnalysis;
inline std::function<decltype(mongo::GetSiteAnalysisConfig)> GetSiteAnalysisConfig =
    mongo::GetSiteAnalysisConfig;
inline std::function<decltype(mongo::InsertSiteAnalysisConfig)> InsertSiteAnalysisConfig =
    mongo::InsertSiteAnalysisConfig;
inline std::function<decltype(mongo::UpdateSiteAnalysisConfig)> UpdateSiteAnalysisConfig =
    mongo::UpdateSiteAnalysisConfig;
inline std::function<decltype(mongo::UpdateSiteAnalysisDescription)> UpdateSiteAnalysisDescription =
    mongo::UpdateSiteAnalysisDescription;
inline std::function<decltype(mongo::UpdateSiteAnalysisResult)> UpdateSiteAnalysisResult =
    mongo::UpdateSiteAnalysisResult;
inline std::function<decltype(mongo::DeleteSiteAnalysisConfig)> DeleteSiteAnalysisConfig =
    mongo::DeleteSiteAnalysisConfig;
inline std::function<decltype(mongo::InsertSiteAnalysisTimeline)> InsertSiteAnalysisTimeline =
    mongo::InsertSiteAnalysisTimeline;
inline std::function<decltype(mongo::InsertSiteAnalysisRuntime)> InsertSiteAnalysisRuntime =
    mongo::InsertSiteAnalysisRuntime;

inline std::function<decltype(pgsql::CreateSitesAnalysisRecordTable)> CreateSitesAnalysisRecordTable =
    pgsql::CreateSitesAnalysisRecordTable;
// The single and the plural insert are separate values; a test that fakes one still reaches the
// real database through the other.
inline std::function<decltype(pgsql::InsertSitesAnalysisRecord)> InsertSitesAnalysisRecord =
    pgsql::InsertSitesAnalysisRecord;
inline std::function<decltype(pgsql::InsertSitesAnalysisRecords)> InsertSitesAnalysisRecords =
    pgsql::InsertSitesAnalysisRecords;

// A fake here also catches what the shutdown statistics task enqueues through this value, so put
// the real function back after a test.
inline std::function<decltype(taskQueue::EnqueueSiteAnalysisTask)> EnqueueSiteAnalysisTask =
    taskQueue::EnqueueSiteAnalysisTask;

}  // namespace repositories
