#pragma once
// Update packages, Cellix versions, update rules and the option lists of the auto-update configuration.
// The JSON keys are the stored keys, except the record key `_id`, which the API calls "id"
// (DocumentToJson / JsonToDocument convert between the two).
#include <cstdint>
#include <string>
#include <vector>

#include "domain/json_fields.hpp"

namespace domain {

inline constexpr std::string_view kAutoUpdateOptionsId = "options";

// Package file names by package type; these four names are the only package types.
struct AutoUpdatePackagesOption {
  std::vector<std::string> system;
  std::vector<std::string> tovax;
  std::vector<std::string> subDevice;
  std::vector<std::string> others;

  VT_JSON_FIELDS(AutoUpdatePackagesOption, system, tovax, subDevice, others)
};

// True for "system", "tovax", "subDevice" and "others".
bool IsAutoUpdatePackageType(std::string_view type);

struct AutoUpdateConfigOption {
  std::string id;
  AutoUpdatePackagesOption packages;
  std::vector<std::string> tovaxVersions;  // in order of creation

  VT_JSON_FIELDS(AutoUpdateConfigOption, id, packages, tovaxVersions)
};

struct AutoUpdatePackages {
  std::string id;  // the package file name
  std::string title;
  std::vector<std::string> invVersion;

  VT_JSON_FIELDS(AutoUpdatePackages, id, title, invVersion)
};

struct AutoUpdateCellixVersion {
  std::string id;  // the version
  std::string name;
  std::string remark;

  VT_JSON_FIELDS(AutoUpdateCellixVersion, id, name, remark)
};

struct AutoUpdateSoftwareVersionInfo {
  std::string version;
  std::string remark;

  VT_JSON_FIELDS(AutoUpdateSoftwareVersionInfo, version, remark)
};

struct AutoUpdateDefaultTypeConfig {
  std::vector<AutoUpdateSoftwareVersionInfo> emsVersions;
  std::vector<std::string> cellixVersions;
  std::vector<std::string> updateOrder;  // package file names in installation order

  VT_JSON_FIELDS(AutoUpdateDefaultTypeConfig, emsVersions, cellixVersions, updateOrder)
};

struct AutoUpdateSpecialTypeConfig {
  std::string id;  // 24 hex digits, given by the server
  std::string title;
  std::vector<AutoUpdateSoftwareVersionInfo> emsVersions;
  std::vector<std::string> cellixVersions;
  std::vector<std::string> specialUpdateOrder;
  bool useDefaultUpdate = false;  // the default order first, then the special one

  VT_JSON_FIELDS(AutoUpdateSpecialTypeConfig, id, title, emsVersions, cellixVersions, specialUpdateOrder,
                 useDefaultUpdate)
};

struct AutoUpdateTovaxConfig {
  AutoUpdateDefaultTypeConfig defaultType;
  std::vector<AutoUpdateSpecialTypeConfig> specialType;

  VT_JSON_FIELDS(AutoUpdateTovaxConfig, defaultType, specialType)
};

struct AutoUpdateConfig {
  std::string id;  // the Tovax version
  AutoUpdateTovaxConfig config;

  VT_JSON_FIELDS(AutoUpdateConfig, id, config)
};

// One listed workbook.
struct AutoUpdateConfigFileInfo {
  std::string fileName;      // last path element of the key
  std::string key;           // object key
  std::string lastModified;  // YYYY-MM-DD hh:mm:ss in the store's zone

  VT_JSON_FIELDS(AutoUpdateConfigFileInfo, fileName, key, lastModified)
};

struct AutoUpdateConfigFilePage {
  std::vector<AutoUpdateConfigFileInfo> data;
  uint64_t pageSize = 0;
  uint64_t pageNum = 0;
  uint64_t total = 0;

  VT_JSON_FIELDS(AutoUpdateConfigFilePage, data, pageSize, pageNum, total)
};

inline bool IsAutoUpdatePackageType(std::string_view type) {
  return type == "system" || type == "tovax" || type == "subDevice" || type == "others";
}

}  // namespace domain
