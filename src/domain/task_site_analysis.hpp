#pragma once
// The payload of a "task_SiteAnalysis" message: which record to fill and which results to build.
#include <string>
#include <vector>

#include "domain/task_payload.hpp"

namespace domain {

// Which results a site analysis builds; stored in its record and carried in its task.
struct SiteAnalysisOptions {
  bool EnableTimeline = false;
  bool EnableRuntime = false;

  static constexpr auto JsonFields() {
    using S = SiteAnalysisOptions;
    using jsonfields::F;
    return std::tuple{F("enableTimeline", &S::EnableTimeline), F("enableRuntime", &S::EnableRuntime)};
  }
  VT_JSON_CONVERSIONS(SiteAnalysisOptions)
};

struct TaskSiteAnalysis {
  std::string Id;  // the record's object id, 24 hex characters
  std::string Sn;
  std::vector<std::string> TimePeriod;  // first and last day, YYYY-MM-DD
  SiteAnalysisOptions Options;

  static constexpr auto JsonFields() {
    using S = TaskSiteAnalysis;
    using jsonfields::F;
    return std::tuple{F("id", &S::Id), F("sn", &S::Sn), F("timePeriod", &S::TimePeriod),
                      F("Options", &S::Options)};
  }
  VT_JSON_CONVERSIONS(TaskSiteAnalysis)
};

inline std::string FormatFields(const SiteAnalysisOptions& o) {
  using taskfmt::Value;
  return "{EnableTimeline:" + Value(o.EnableTimeline) + " EnableRuntime:" + Value(o.EnableRuntime) + "}";
}

inline std::string FormatFields(const TaskSiteAnalysis& t) {
  using taskfmt::Value;
  return "{Id:" + taskfmt::ObjectID(t.Id) + " Sn:" + t.Sn + " TimePeriod:" + Value(t.TimePeriod) +
         " Options:" + FormatFields(t.Options) + "}";
}

}  // namespace domain
