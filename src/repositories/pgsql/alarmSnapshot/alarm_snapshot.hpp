#pragma once
// The alarm snapshot tables: the day query, the package look-up and the package write.
//
// Every transaction caps each of its statements at 5 seconds and runs in UTC. The columns are timestamps
// without zone holding UTC wall-clock times; values go in as "YYYY-MM-DD hh:mm:ss" texts and come back as
// epoch seconds, so neither the server's zone nor the database role's TimeZone can shift them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "domain/error.hpp"
#include "models/model_pgsql/alarm_snapshot.hpp"

namespace alarmSnapshot {

// Rows of `sn` with day 00:00:00 <= log_time < next day 00:00:00 (the day a UTC date), in insertion order.
Result<std::vector<model_pgsql::SiteAlarmSnapshotData>> QuerySnapshotData(const std::string& sn,
                                                                          const std::string& day);

// The first record with that file name; nullopt when there is none.
Result<std::optional<model_pgsql::SiteAlarmSnapshotFileRecord>> QuerySnapshotFileRecord(
    const std::string& fileName);

// The package's file record and all its rows in one transaction, so a package is either ingested whole or
// not at all (and then tried again by the next call). The ids are the database's; the rows' `sn` and
// `fileRecordId` are taken from the record. Returns the record's id. A package whose file name is stored
// already (another instance ingested it meanwhile) is not stored again: the stored record's id is returned.
Result<int64_t> InsertSnapshotPackage(const model_pgsql::SiteAlarmSnapshotFileRecord& record,
                                      std::span<const model_pgsql::SiteAlarmSnapshotData> rows);

// The two writes inside a caller's transaction; they throw pqxx errors.
int64_t InsertSnapshotFileRecord(pqxx::work& w, const model_pgsql::SiteAlarmSnapshotFileRecord& record);
void InsertSnapshotData(pqxx::work& w, const std::string& sn, int64_t fileRecordId,
                        std::span<const model_pgsql::SiteAlarmSnapshotData> rows);

}  // namespace alarmSnapshot
