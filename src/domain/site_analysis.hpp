#pragma once
// Site analysis records: the stored "SiteAnalysisConfig" document, its API views and its results.
//
// The document and the API share their keys except two: the record id is "_id" in the store and "id" in
// JSON, and the options are "options" in the store and "Options" in JSON. ToDocument and ToJson
// turn one record into either form (the store's repository reads it back).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "domain/error.hpp"
#include "domain/json_fields.hpp"
#include "domain/object_id.hpp"
#include "domain/progress.hpp"
#include "domain/task_site_analysis.hpp"

namespace domain {

// Trigger
inline constexpr std::string_view TriggerManual = "manual";
inline constexpr std::string_view TriggerAuto = "auto";
// TimelineType
inline constexpr std::string_view TimelineOffline = "offline";
inline constexpr std::string_view TimelineOnline = "online";
inline constexpr std::string_view TimelineEvent = "event";
inline constexpr std::string_view TimelineAlarm = "alarm";
inline constexpr std::string_view TimelineModeChange = "mode_change";

inline constexpr std::string_view ItemTimeline = "时间线";
inline constexpr std::string_view ItemRuntime = "运行时";

struct TimelineItem {
  std::string time;  // YYYY-MM-DD hh:mm:ss
  std::string type;
  std::optional<std::string> info;
  std::optional<std::string> data;

  VT_JSON_FIELDS(TimelineItem, time, type, info, data)
  bool operator==(const TimelineItem&) const = default;
};

struct RuntimeItem {
  std::string time;
  std::string data_201;  // the runtime report's own JSON text

  VT_JSON_FIELDS(RuntimeItem, time, data_201)
  bool operator==(const RuntimeItem&) const = default;
};

// Null lists until the task writes them, and when it found nothing.
struct SiteAnalysisData {
  std::optional<std::vector<TimelineItem>> timeline;
  std::optional<std::vector<RuntimeItem>> runtime;

  VT_JSON_FIELDS(SiteAnalysisData, timeline, runtime)
};

// "时间线" when the timeline is asked for, then "运行时" for the runtime; never null.
inline std::vector<std::string> ItemsOf(const SiteAnalysisOptions& o) {
  std::vector<std::string> items;
  if (o.EnableTimeline) items.emplace_back(ItemTimeline);
  if (o.EnableRuntime) items.emplace_back(ItemRuntime);
  return items;
}

struct SiteAnalysisConfig {
  ObjectId Id;  // left out of both forms when zero
  std::string Sn;
  std::string Description;
  std::vector<std::string> TimePeriod;
  SiteAnalysisOptions Options;
  std::vector<std::string> Item;
  std::string Progress;
  std::string Trigger;
  std::string User;
  SiteAnalysisData Data;

  static constexpr auto JsonFields() {
    using S = SiteAnalysisConfig;
    using jsonfields::F;
    return std::tuple{F("id", &S::Id),
                      F("sn", &S::Sn),
                      F("description", &S::Description),
                      F("timePeriod", &S::TimePeriod),
                      F("Options", &S::Options),
                      F("item", &S::Item),
                      F("progress", &S::Progress),
                      F("trigger", &S::Trigger),
                      F("user", &S::User),
                      F("data", &S::Data)};
  }
};

// The request body of create and update.
struct SiteAnalysisConfigWrite {
  std::optional<ObjectId> Id;
  std::string Sn;
  std::string Description;
  std::vector<std::string> TimePeriod;
  SiteAnalysisOptions Options;
  std::string User;

  static constexpr auto JsonFields() {
    using S = SiteAnalysisConfigWrite;
    using jsonfields::F;
    return std::tuple{F("id", &S::Id),
                      F("sn", &S::Sn),
                      F("description", &S::Description),
                      F("timePeriod", &S::TimePeriod),
                      F("Options", &S::Options),
                      F("user", &S::User)};
  }
};

// One row of the list.
struct SiteAnalysisInfo {
  ObjectId Id;
  std::string Sn;
  std::string Description;
  std::vector<std::string> TimePeriod;
  std::vector<std::string> Item;
  std::string Progress;
  std::string Trigger;  // left out when the record has none

  static constexpr auto JsonFields() {
    using S = SiteAnalysisInfo;
    using jsonfields::F;
    return std::tuple{F("id", &S::Id),
                      F("sn", &S::Sn),
                      F("description", &S::Description),
                      F("timePeriod", &S::TimePeriod),
                      F("item", &S::Item),
                      F("progress", &S::Progress),
                      F("trigger", &S::Trigger)};
  }
};

// The result view.
struct SiteAnalysisDataInfo {
  ObjectId Id;
  std::string Sn;
  std::string Progress;
  SiteAnalysisData Data;

  static constexpr auto JsonFields() {
    using S = SiteAnalysisDataInfo;
    using jsonfields::F;
    return std::tuple{F("id", &S::Id), F("sn", &S::Sn), F("progress", &S::Progress), F("data", &S::Data)};
  }
};

// The list filter; empty texts and an absent period add no condition.
struct SiteAnalysisListFilter {
  std::string Sn;
  std::optional<std::pair<std::string, std::string>> TimePeriod;  // first day >= .first, last <= .second
  std::string Progress;
  std::string Trigger;
};

// ---- the two forms ------------------------------------------------------------------------------------

// Renames one key in place, keeping its position.
inline void RenameKey(boost::json::object& o, std::string_view from, std::string_view to) {
  boost::json::object out;
  out.reserve(o.size());
  for (auto& kv : o) {
    const std::string_view key = kv.key();
    out[key == from ? to : key] = std::move(kv.value());
  }
  o = std::move(out);
}

inline boost::json::object ToJson(const SiteAnalysisConfig& c) {
  boost::json::object o = jsonfields::Write(c).as_object();
  if (c.Id.IsZero()) o.stable_erase("id");
  return o;
}

inline boost::json::object ToDocument(const SiteAnalysisConfig& c) {
  boost::json::object o = ToJson(c);
  RenameKey(o, "id", "_id");
  RenameKey(o, "Options", "options");
  if (auto* id = o.if_contains("_id")) *id = c.Id.Extended();
  return o;
}

inline boost::json::object ToJson(const SiteAnalysisInfo& i) {
  boost::json::object o = jsonfields::Write(i).as_object();
  if (i.Trigger.empty()) o.stable_erase("trigger");
  return o;
}

// The body as received: an id only when the body had one.
inline boost::json::object ToJson(const SiteAnalysisConfigWrite& w) {
  boost::json::object o = jsonfields::Write(w).as_object();
  if (!w.Id) o.stable_erase("id");
  return o;
}

}  // namespace domain
