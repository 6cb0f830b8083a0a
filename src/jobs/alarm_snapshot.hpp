#pragma once
// Alarm snapshot ingestion: a site-day's snapshot packages from the platform into PostgreSQL, once each.
//
// Each package not seen before (by its file name) is downloaded, unpacked and decoded in a temporary
// directory; then its file record and all its snapshot rows are written in one transaction. A database
// failure therefore leaves no trace of the package and fails the call, and the next call tries it again.
// Bad content inside a package (invalid JSON, a zip that does not hold exactly one file, a snapshot file the
// parser refuses) is logged and skipped; the package still counts as ingested.
//
// Calls come one at a time from the batch download task; nothing is shared between calls but the tables.
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "models/model_pgsql/alarm_snapshot.hpp"

namespace jobs {

using SnapshotRows = std::vector<model_pgsql::SiteAlarmSnapshotData>;

// Ingests the site-day (`day` is YYYY-MM-DD, UTC), then answers its stored rows. A stop request ends the
// ingestion before the next package.
Result<SnapshotRows> GetAlarmSnapshotData(const std::stop_token& stop, const std::string& sn,
                                          const std::string& day);
Status GetAlarmSnapshotToDB(const std::stop_token& stop, const std::string& sn, const std::string& day);

// Decodes the files of one unpacked package into `rows` (by base name: old-form JSON files named by Unix
// time, new-form zips of one snapshot file; anything else is ignored). Bad files are logged and skipped,
// so it always succeeds.
Status handleAlarmSnapshotFiles(std::span<const std::string> files, const std::string& zone,
                                const model_pgsql::SiteAlarmSnapshotFileRecord& record, SnapshotRows& rows);
Status parserOldAlarmSnapshotFile(const std::string& path, const std::string& zone,
                                  const model_pgsql::SiteAlarmSnapshotFileRecord& record, SnapshotRows& rows);
Status parserNewAlarmSnapshotFile(const std::string& path, const std::string& zone,
                                  const model_pgsql::SiteAlarmSnapshotFileRecord& record, SnapshotRows& rows);

// The two name forms, on a file's base name.
bool isOldSnapshotName(std::string_view base);  // ^\d{10}$
bool isNewSnapshotName(std::string_view base);  // ^\d{8}_\d{6}_\d{3}\.zip$

}  // namespace jobs
