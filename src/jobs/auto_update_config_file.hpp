#pragma once
// The auto-update configuration workbook: for every Tovax version with a rule, each EMS version and each
// combination of Cellix versions with the complete sequence of packages to install.
//
// BuildEmsVersions and WriteAutoUpdateWorkbook are pure (no store), so tests and the benchmark drive them
// directly; CreateAutoUpdateConfigFile reads the stores, writes the workbook into a temporary folder,
// uploads it and removes the local file.
//
// Limits checked before anything is written: a sheet holds at most 1,048,576 rows, so a rule whose
// combinations would not fit (the count grows as 2^n - 1 with n Cellix versions) is refused instead of
// producing a cut-off workbook; and a Tovax version must be a valid sheet name (at most 31 characters,
// none of []:*?/\, no leading or trailing apostrophe, not equal to another sheet's name but for case).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "domain/auto_update.hpp"
#include "domain/error.hpp"

namespace jobs {

inline constexpr uint64_t kMaxSheetRows = 1048576;
inline constexpr std::string_view kAutoUpdateBucket = "vorra-toolbox-auto-update";
inline constexpr std::string_view configFileKeyPrefix = "configFile/";

struct AutoUpdateConfigUpdateOrder {
  std::vector<std::string> Order;  // package file names
  std::string Remark;
};

struct AutoUpdateConfigEmsVersion {
  std::map<std::string, AutoUpdateConfigUpdateOrder> Config;  // by Cellix combination text
  std::string Remark;
};

// By EMS version; std::map's order is the byte-wise order the sheets use.
using EmsVersionMap = std::map<std::string, AutoUpdateConfigEmsVersion>;
using PackageMap = std::map<std::string, domain::AutoUpdatePackages>;

// The selections of k versions with increasing positions, depth first, each joined by ",".
std::vector<std::string> combinations(const std::vector<std::string>& versions, size_t k);
// All non-empty selections: k = 1, then 2, ... up to versions.size().
std::vector<std::string> allCombinations(const std::vector<std::string>& versions);

// The rule's EMS versions with their combinations; fails when the sheet would exceed its rows.
Result<EmsVersionMap> BuildEmsVersions(const domain::AutoUpdateTovaxConfig& config);

// Writes the whole workbook to `path`. Every rule is checked (rows, sheet name) before the file is made.
Status WriteAutoUpdateWorkbook(const std::string& path, const std::vector<domain::AutoUpdateConfig>& rules,
                               const PackageMap& packages);

// Reads the option document, the packages and the rules, writes the workbook named `fileName` and uploads
// it to `bucket` under `key` (the bucket is created when missing).
Status CreateAutoUpdateConfigFile(const std::string& fileName, std::string_view bucket, std::string_view key);

}  // namespace jobs
