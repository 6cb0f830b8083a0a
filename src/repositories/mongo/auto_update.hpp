#pragma once
// Update packages, Cellix versions, update rules and the option document of the auto-update
// configuration, in the collections "AutoUpdateConfigOption", "AutoUpdatePackages",
// "AutoUpdateCellixVersion" and "AutoUpdateConfig".
//
// The option lists are changed with single atomic updates ($push, $addToSet, $pull of the exact stored
// element) whose modified count is checked, never by reading, changing and writing back a whole list:
// concurrent requests must neither lose a name nor list one twice. (Within this process they are also
// serialised, because FerretDB applies an update as a read followed by a write.)
#include <string>
#include <vector>

#include "domain/auto_update.hpp"
#include "domain/error.hpp"

namespace mongo {

// The option document, created with empty lists when it does not exist yet.
Result<domain::AutoUpdateConfigOption> GetAutoUpdateConfigOption();

// A missing package is an error.
Result<domain::AutoUpdatePackages> GetAutoUpdatePackages(const std::string& fileName);
// Inserts the package and lists its file name under `packageType`; the package is removed again when the
// list cannot be changed.
Status CreateAutoUpdatePackage(const std::string& packageType, const domain::AutoUpdatePackages& pkg);
// Sets title and INV versions of an existing package.
Status UpdateAutoUpdatePackage(const std::string& fileName, const domain::AutoUpdatePackages& pkg);
// Unlists the file name, then deletes the package.
Status DeleteAutoUpdatePackage(const std::string& packageType, const std::string& fileName);

Result<std::vector<domain::AutoUpdateCellixVersion>> GetAutoUpdateCellixVersion();
Status UpdateAutoUpdateCellixVersion(const std::string& version, const domain::AutoUpdateCellixVersion& v);
Status DeleteAutoUpdateCellixVersion(const std::string& version);

// A missing rule is an error.
Result<domain::AutoUpdateConfig> GetAutoUpdateConfig(const std::string& tovaxVersion);
// Creates or replaces the rule's config; a new rule is listed in `tovaxVersions` (and removed again when
// that fails).
Status UpdateAutoUpdateConfig(const std::string& tovaxVersion, const domain::AutoUpdateConfig& rule);
// Unlists the version, then deletes the rule.
Status DeleteAutoUpdateConfig(const std::string& tovaxVersion);
// Appends the entry with a new id; a missing rule is an error.
Status CreateAutoUpdateSpecialConfig(const std::string& tovaxVersion,
                                     domain::AutoUpdateSpecialTypeConfig entry);
// Removes every entry with this id; none is no error.
Status DeleteAutoUpdateSpecialConfig(const std::string& tovaxVersion, const std::string& id);

}  // namespace mongo
