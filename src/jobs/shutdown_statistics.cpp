/*
 * Turns one day's shutdown records into a stored statistics document and tries to give each
 * counted site an automatic analysis of that day. StatisticsShutdown checks the day, has
 * statisticsShutdown count the records with the analysis function it was handed, and passes the
 * result to Store, which writes first and then clears the dashboard caches. A failed count sends
 * an "error" document through the same Store. analysisShutdownSite fits that analysis function: it
 * reuses, requeues or creates a record, of which the statistics keep only the id.
 */
#include "jobs/shutdown_statistics.hpp"

#include <fmt/format.h>

#include "domain/progress.hpp"
#include "jobs/site_analysis_task.hpp"
#include "logger/logger.hpp"
#include "repositories/shutdown_statistics_facade.hpp"
#include "repositories/site_analysis_facade.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace jobs {

namespace {

// The insert must come before the cache drop: dropped first, the caches could be refilled from the
// old data before the new document is there. A failed drop is returned as an error even though the
// document is already written.
Status Store(const domain::ShutdownStatisticsItem& item) {
  if (auto st = repositories::InsertStatisticsShutdown(item); !st) {
    logger::Log().Error("Shutdown统计数据写入失败",
                        {logger::String("date", item.Date), logger::Err(st.error())});
    return st;
  }
  // The caches carry no date: left alone they would serve the previous dashboard date, week and year.
  if (auto st = repositories::DeleteDashboardCaches(); !st) {
    logger::Log().Error("Shutdown看板缓存删除失败",
                        {logger::String("date", item.Date), logger::Err(st.error())});
    return st;
  }
  return {};
}

}  // namespace

Result<domain::ShutdownStatisticsItem> statisticsShutdown(
    const std::string& day, const std::vector<vorra_pro::ShutdownRecord>& records,
    const ShutdownAnalysisFunc& analysis) {
  domain::ShutdownStatisticsItem item;
  item.Date = day;
  item.Status = domain::ShutdownStatusComplete;
  domain::ShutdownSiteMap& sites = item.SiteMap.emplace();
  for (const auto& r : records) {
    auto active = timeutil::ParseDateTime(r.activeTime);
    if (!active) {
      logger::Log().Error("ActiveTime解析错误", {logger::String("ActiveTime", r.activeTime)});
      return std::unexpected(active.error());
    }
    auto device = timeutil::ParseDateTime(r.deviceTime);
    if (!device) {
      logger::Log().Error("DeviceTime解析错误", {logger::String("DeviceTime", r.deviceTime)});
      return std::unexpected(device.error());
    }
    // Skipped before the map is touched, so a site with only such records is neither counted nor
    // analysed; equal times do count.
    if (*device < *active) continue;

    // try_emplace leaves an existing entry alone. Three usable records of one US site thus give US
    // 1, ALL 1 and three entries in its shutdown list.
    auto [entry, isNew] = sites.try_emplace(r.gatewayId);
    domain::ShutdownStatisticsInfo& info = entry->second;
    if (isNew) {
      if (r.country == kCountryUS) ++item.Count.US;
      if (r.country == kCountryAU) ++item.Count.AU;
      ++item.Count.ALL;
    }
    // A failed start leaves the id empty and the loop going, so the shutdown is still listed
    // below.
    if (!info.siteAnalysisId) {
      auto id = analysis(r.gatewayId, day);
      if (id)
        info.siteAnalysisId = *id;
      else
        logger::Log().Error("自动触发站点分析失败", {logger::Err(id.error())});
    }
    info.shutdownTimeList.push_back({r.deviceTime, r.shutdownType});
  }
  return item;
}

Status StatisticsShutdown(const std::string& day, const std::vector<vorra_pro::ShutdownRecord>& records,
                          const ShutdownAnalysisFunc& analysis) {
  // Checked before any store, so a malformed day leaves no document, not even an "error" one.
  if (auto d = timeutil::ParseDay(day); !d) {
    logger::Log().Error("StatisticsShutdown日期参数错误", {logger::String("date", day)});
    return std::unexpected(d.error());
  }
  auto item = statisticsShutdown(day, records, analysis);
  if (!item) {
    domain::ShutdownStatisticsItem failed;
    failed.Date = day;
    failed.Status = domain::ShutdownStatusError;
    // The computation's failure is what the task reports; a failed store of this document is logged.
    (void)Store(failed);
    return std::unexpected(item.error());
  }
  return Store(*item);
}

Result<domain::ObjectId> analysisShutdownSite(const std::string& sn, const std::string& day) {
  const domain::SiteAnalysisOptions options{.EnableTimeline = true, .EnableRuntime = true};
  auto found = repositories::FindAutoSiteAnalysis(sn, day);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    const domain::SiteAnalysisInfo& reused = **found;
    // One whose task could not be queued ended in "error": a recompute of the day queues it again.
    if (reused.Progress == domain::ProgressError) {
      // "Pending" is written before queueing, because a refused enqueue sets "error" and a started
      // task sets "running"; written afterwards it would overwrite either.
      if (auto st = repositories::UpdateSiteAnalysisResult(domain::ProgressPending, reused.Id); !st)
        return std::unexpected(st.error());
      (void)QueueSiteAnalysis(domain::TaskSiteAnalysis{reused.Id.Hex(), sn, {day, day}, options}, reused.Id);
    }
    return reused.Id;
  }

  domain::SiteAnalysisConfigWrite w;
  w.Sn = sn;
  w.Description = fmt::format("Shutdown站点分析 {}", day);
  w.TimePeriod = {day, day};
  w.Options = options;
  // The record has to exist first, since the task carries its id.
  auto id = repositories::InsertSiteAnalysisConfig(true, w);
  if (!id) return std::unexpected(id.error());
  // A refused enqueue marks the record "error"; the next recompute of the day queues it again.
  (void)QueueSiteAnalysis(domain::TaskSiteAnalysis{id->Hex(), sn, w.TimePeriod, w.Options}, *id);
  return *id;
}

}  // namespace jobs
