#pragma once
// Monitor configurations in the collection "SiteMonitorConfig", addressed by `name` (the document's `_id`
// is never read). Writes are single-document updates with upsert.
#include <optional>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/sites_monitor.hpp"

namespace mongo {

// Every configuration in natural order; none stored gives no list at all.
Result<std::optional<std::vector<domain::SitesMonitorConfig>>> GetSiteMonitorConfig();
// The name of every configuration in natural order; none stored gives no list at all.
Result<std::optional<std::vector<std::string>>> GetSiteMonitorNameList();
// The configurations with this name: usually none or one.
Result<std::vector<domain::SitesMonitorConfig>> GetOneSiteMonitorConfig(const std::string& name);

// Creates or overwrites the configuration named by its own `name`.
Status InsertSiteMonitorConfig(const domain::SitesMonitorConfig& config);
// Creates or overwrites the configuration named `name` with all fields of `config`, whose own `name` may
// differ (a rename).
Status UpdateSiteMonitorConfig(const std::string& name, const domain::SitesMonitorConfig& config);
// Sets only the page panels; a missing configuration is created holding only `name` and `pageConfig`.
Status UpdateSiteMonitorPageConfig(const std::string& name, const domain::MonitorPageConfig& page);
// Deletes one configuration with this name; a missing one is no error.
Status DeleteSiteMonitorConfig(const std::string& name);

}  // namespace mongo
