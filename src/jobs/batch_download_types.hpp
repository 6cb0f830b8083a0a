/*
 * Holds the entries of the two update logs, system and mirel, as text records whose nested lists
 * carry the version changes. The update log writer gives each kind of entry a sheet of its own. A
 * field added to a struct joins the defaulted comparison by itself but must be named in
 * VT_JSON_FIELDS by hand.
 */
#pragma once
// Records of the batch download task and its file writers (the device call records: domain/device_call.hpp).
#include <cstdint>
#include <string>
#include <vector>

#include "domain/device_call.hpp"
#include "domain/json_fields.hpp"

namespace jobs {

// Used by gateVerList and by the devVerList of sub-devices, so a change here shows in both blocks
// of the SystemUpdate sheet.
struct BatchDownloadUpdateLogVersionInfo {
  std::string name, oldVer, newVer;
  VT_JSON_FIELDS(BatchDownloadUpdateLogVersionInfo, name, oldVer, newVer)
  bool operator==(const BatchDownloadUpdateLogVersionInfo&) const = default;
};

struct BatchDownloadUpdateLogSubDevInfo {
  std::string devSn;
  std::vector<BatchDownloadUpdateLogVersionInfo> devVerList;
  VT_JSON_FIELDS(BatchDownloadUpdateLogSubDevInfo, devSn, devVerList)
  bool operator==(const BatchDownloadUpdateLogSubDevInfo&) const = default;
};

struct BatchDownloadSystemUpdateLogInfo {
  std::string orderNo, triggerType, gateSn, fileName, updateTime, result;
  std::vector<BatchDownloadUpdateLogVersionInfo> gateVerList;
  std::vector<BatchDownloadUpdateLogSubDevInfo> subVerList;
  VT_JSON_FIELDS(BatchDownloadSystemUpdateLogInfo, orderNo, triggerType, gateSn, fileName, updateTime, result,
                 gateVerList, subVerList)
  bool operator==(const BatchDownloadSystemUpdateLogInfo&) const = default;
};

struct BatchDownloadUpdateLogMirelVersionInfo {
  std::string fileName, fileOrder, result, resultDesc, oldVer, newVer;
  VT_JSON_FIELDS(BatchDownloadUpdateLogMirelVersionInfo, fileName, fileOrder, result, resultDesc, oldVer,
                 newVer)
  bool operator==(const BatchDownloadUpdateLogMirelVersionInfo&) const = default;
};

// One entry fills a fixed block of rows on its sheet; detailList grows to the right, three columns
// for each element.
struct BatchDownloadMirelUpdateLogInfo {
  std::string orderNo, triggerType, mirelSn, gateSn, endTime, result;
  std::vector<BatchDownloadUpdateLogMirelVersionInfo> detailList;
  VT_JSON_FIELDS(BatchDownloadMirelUpdateLogInfo, orderNo, triggerType, mirelSn, gateSn, endTime, result,
                 detailList)
  bool operator==(const BatchDownloadMirelUpdateLogInfo&) const = default;
};

}  // namespace jobs
