/*
 * Carries one shutdown statistics task from the platform's list to the stored result. The handler
 * prints the start and the outcome around the task body, which fetches the day's records and gives
 * them to StatisticsShutdown together with analysisShutdownSite.
 */
#include "jobs/shutdown_statistics_task.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "jobs/shutdown_statistics.hpp"
#include "logger/logger.hpp"
#include "repositories/vorra_pro_facade.hpp"

namespace jobs {

namespace {}  // namespace

Status executeTaskShutdownStatisticsImpl(const domain::TaskShutdownStatistics& task) {
  auto records = repositories::QuerySiteShutdownList(task.Date, 0);
  // A failed fetch ends the task here, so no "error" document is stored for the day.
  if (!records) return std::unexpected(records.error());
  logger::Stdout().Print("分析Shutdown统计数据，并将结果写入数据库\n");
  if (auto st = StatisticsShutdown(task.Date, *records, analysisShutdownSite); !st) {
    logger::Log().Error("Shutdown统计数据分析失败", {logger::String("date", task.Date)});
    return st;
  }
  return {};
}

Status handleTaskShutdownStatistics(const domain::TaskShutdownStatistics& task) {
  logger::Stdout().Print(
      fmt::format("开始执行任务 {{{} {}}}\n", domain::taskfmt::ObjectID(task.Id), task.Date));
  // Called through the replaceable function variable, not the Impl directly; its status is
  // returned unchanged to the queue.
  auto st = executeTaskShutdownStatistics(task);
  if (!st)
    logger::Stdout().Print(fmt::format("任务执行失败 {}\n", st.error().message));
  else
    logger::Stdout().Print("任务执行成功\n");
  return st;
}

}  // namespace jobs
