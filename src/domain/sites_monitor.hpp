#pragma once
// Monitor configurations: a named group of sites and the panels its monitor page shows. The same keys
// serve the stored document and the JSON of the API.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/json_fields.hpp"

namespace domain {

// One panel switch of a monitor page; a switch missing from a body stays off.
struct PanelSwitch {
  bool enable = false;

  VT_JSON_FIELDS(PanelSwitch, enable)
};

using StateConfig = PanelSwitch;
using SocConfig = PanelSwitch;
using CellixConfig = PanelSwitch;
using AlarmConfig = PanelSwitch;
using VersionConfig = PanelSwitch;
using TariffsConfig = PanelSwitch;
using OthersConfig = PanelSwitch;

struct MonitorPageConfig {
  StateConfig state;
  SocConfig soc;
  CellixConfig cellix;
  AlarmConfig alarm;
  VersionConfig version;
  TariffsConfig tariffs;
  OthersConfig others;

  VT_JSON_FIELDS(MonitorPageConfig, state, soc, cellix, alarm, version, tariffs, others)
};

struct SitesMonitorConfig {
  std::string name;  // the configuration's address
  std::string description;
  std::optional<std::vector<std::string>> siteList;  // absent in a body: stored and answered as null
  std::optional<MonitorPageConfig> pageConfig;       // absent: left out of the document and of the JSON

  VT_JSON_FIELDS(SitesMonitorConfig, name, description, siteList, pageConfig)
};

// The JSON (and document) form: `pageConfig` only when present.
inline boost::json::object ToJson(const SitesMonitorConfig& c) {
  boost::json::object o = jsonfields::Write(c).as_object();
  if (!c.pageConfig) o.erase("pageConfig");
  return o;
}

// Body of the batch site view.
struct SiteBaseInfoPara {
  std::vector<std::string> siteList;
  uint64_t pageSize = 0;
  uint64_t pageNum = 0;

  VT_JSON_FIELDS(SiteBaseInfoPara, siteList, pageSize, pageNum)
};

}  // namespace domain
