#include "scheduler/scheduler.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json.hpp>

#include "logger/logger.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace scheduler {

namespace {

struct Daily {
  std::string_view name;  // names the entry's runs across instances
  std::string_view spec;
  std::string_view line;
};

constexpr std::array<Daily, 4> kEntries{{
    {"daily-1030", "30 10 * * *", "每天10:30任务执行"},
    {"daily-1210", "10 12 * * *", "每天12:10任务执行"},
    {"alarm-0500", "0 5 * * *", "告警统计任务，每天5:00任务执行"},
    {"shutdown-1535", "35 15 * * *", "每天 15:35 执行Shutdown统计"},
}};

}  // namespace

std::unique_ptr<Cron> Init(const Claim& claim) {
  auto cron = std::make_unique<Cron>();
  // The specifications are fixed and valid, so adding cannot fail.
  for (const auto& e : kEntries)
    (void)cron->AddJob(e.spec, [e, claim](Clock::time_point scheduled) {
      if (!claim || claim(e.name, scheduled)) logger::Stderr().Println(e.line);
    });
  cron->Start();

  boost::json::array times;
  for (const auto& entry : cron->Entries())
    times.emplace_back(timeutil::Format(timeutil::kDateTimeLayout, entry.Next, cron->Location()));
  // The logger's fields hold scalars, so the list goes as its JSON text.
  logger::Log().Debug("cron entries", {logger::String("entries", boost::json::serialize(times))});
  return cron;
}

}  // namespace scheduler
