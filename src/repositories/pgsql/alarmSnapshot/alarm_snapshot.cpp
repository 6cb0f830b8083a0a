/*
 * Reads and writes alarm snapshot packages in PostgreSQL: one file record plus the data rows that
 * point to it. Each database operation runs as a callback inside a transaction, and each callback
 * calls limitStatements first. The queries fill a variable outside the callback and return it only
 * when the run succeeded. InsertSnapshotPackage combines the two insert helpers under a lock on
 * the file name, and an exception thrown by either leaves neither record nor rows behind.
 */
#include "repositories/pgsql/alarmSnapshot/alarm_snapshot.hpp"

#include <tuple>

#include "database/database.hpp"
#include "logger/logger.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace alarmSnapshot {

namespace {

using model_pgsql::SiteAlarmSnapshotData;
using model_pgsql::SiteAlarmSnapshotFileRecord;

constexpr const char* kFileRecordTable = R"("alarm_snapshot"."site_alarm_snapshot_file_record")";
constexpr const char* kDataTable = R"("alarm_snapshot"."site_alarm_snapshot_data")";

// Local to the transaction: the pooled connection keeps its own settings for the next user.
void limitStatements(pqxx::work& w) {
  // The third argument true makes each setting last only until the transaction ends, so this has
  // to be called in every transaction, ahead of the statements it should govern. A bare 5000 is
  // read as milliseconds.
  w.exec("SELECT set_config('statement_timeout', '5000', true), set_config('TimeZone', 'UTC', true)");
}

std::string text(std::chrono::sys_seconds t) {
  return timeutil::FormatDateTime(t);
}

// Expects the whole epoch seconds that the queries select as bigint. A null field makes
// as<int64_t> throw instead of yielding a zero time.
std::chrono::sys_seconds instant(const pqxx::field& f) {
  return std::chrono::sys_seconds{std::chrono::seconds{f.as<int64_t>()}};
}

}  // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the documented order of the operation
Result<std::vector<SiteAlarmSnapshotData>> QuerySnapshotData(const std::string& sn, const std::string& day) {
  auto from = timeutil::ParseDay(day);
  if (!from) return std::unexpected(from.error());
  // The bounds form a half-open range: a row at 23:59:59.9 still belongs to this day, while one at
  // exactly 00:00:00 of the next day belongs only to that next day.
  const std::string lo = text(*from);
  const std::string hi = text(*from + std::chrono::days{1});
  // The floor matters because a cast to bigint rounds: 10.7 seconds would become 11, and a row in
  // the last half second of a day would appear to lie in the next one. The column order must match
  // the row[0] to row[5] indexes below.
  const std::string sql =
      std::string(R"(SELECT "id", "sn", "file_record_id", )") +
      R"(floor(extract(epoch FROM "log_time"))::bigint, "json_data", )" +
      R"(coalesce("zone_info", '') FROM )" + kDataTable +
      R"( WHERE "sn" = $1 AND "log_time" >= $2::timestamp AND "log_time" < $3::timestamp)" +
      R"( ORDER BY "id")";
  std::vector<SiteAlarmSnapshotData> rows;
  auto done = database::PgSQL().Run(sql, [&](pqxx::work& w) {
    limitStatements(w);
    pqxx::result r = w.exec_params(sql, sn, lo, hi);
    // The vector outlives the callback, so it is emptied first; should the callback run again,
    // rows of an earlier attempt are not returned twice.
    rows.clear();
    rows.reserve(r.size());
    for (const auto& row : r) {
      rows.push_back({.id = row[0].as<int64_t>(),
                      .sn = row[1].as<std::string>(),
                      .fileRecordId = row[2].as<int64_t>(),
                      .logTime = instant(row[3]),
                      .jsonData = row[4].as<std::string>(),
                      .zoneInfo = row[5].as<std::string>()});
    }
    return r;
  });
  if (!done) return std::unexpected(done.error());
  return rows;
}

Result<std::optional<SiteAlarmSnapshotFileRecord>> QuerySnapshotFileRecord(const std::string& fileName) {
  // A null code_type is read as 0, so it cannot be told apart from a stored 0. The select order
  // must match the indexes used to fill the struct.
  const std::string sql =
      std::string(R"(SELECT "id", coalesce("code_type", 0), "file_name", "file_url", "sn", )") +
      R"(floor(extract(epoch FROM "log_time"))::bigint, floor(extract(epoch FROM "start_time"))::bigint, )" +
      R"(floor(extract(epoch FROM "end_time"))::bigint, floor(extract(epoch FROM "complete_time"))::bigint, )" +
      R"("state" FROM )" + kFileRecordTable + R"( WHERE "file_name" = $1 ORDER BY "id" LIMIT 1)";
  std::optional<SiteAlarmSnapshotFileRecord> found;
  auto done = database::PgSQL().Run(sql, [&](pqxx::work& w) {
    limitStatements(w);
    pqxx::result r = w.exec_params(sql, fileName);
    // Clears what an earlier attempt of the callback may have left, so that an empty result really
    // ends as nullopt.
    found.reset();
    if (!r.empty()) {
      const auto row = r[0];
      found = SiteAlarmSnapshotFileRecord{.id = row[0].as<int64_t>(),
                                          .codeType = row[1].as<int32_t>(),
                                          .fileName = row[2].as<std::string>(),
                                          .fileUrl = row[3].as<std::string>(),
                                          .sn = row[4].as<std::string>(),
                                          .logTime = instant(row[5]),
                                          .startTime = instant(row[6]),
                                          .endTime = instant(row[7]),
                                          .completeTime = instant(row[8]),
                                          .state = row[9].as<int16_t>()};
    }
    return r;
  });
  if (!done) return std::unexpected(done.error());
  return found;
}

int64_t InsertSnapshotFileRecord(pqxx::work& w, const SiteAlarmSnapshotFileRecord& record) {
  // The id is left to the database: an id sent as 0 with "update on conflict" would make every package
  // overwrite the same row.
  const std::string sql = std::string("INSERT INTO ") + kFileRecordTable +
                          R"( ("code_type", "file_name", "file_url", "sn", "log_time", "start_time", )"
                          R"("end_time", "complete_time", "state") VALUES ($1, $2, $3, $4, $5::timestamp, )"
                          R"($6::timestamp, $7::timestamp, $8::timestamp, $9) RETURNING "id")";
  // exec_params1 throws unless exactly one row comes back, which RETURNING provides for a single
  // inserted row. The arguments must follow the order of $1 to $9; the four times travel as text
  // and are cast in the statement.
  pqxx::row row =
      w.exec_params1(sql, record.codeType, record.fileName, record.fileUrl, record.sn, text(record.logTime),
                     text(record.startTime), text(record.endTime), text(record.completeTime), record.state);
  return row[0].as<int64_t>();
}

void InsertSnapshotData(pqxx::work& w, const std::string& sn, int64_t fileRecordId,
                        std::span<const SiteAlarmSnapshotData> rows) {
  // A package without rows is valid: its file record stands alone and no COPY is started.
  if (rows.empty()) return;
  static const std::vector<std::string> kColumns{"sn", "file_record_id", "log_time", "json_data",
                                                 "zone_info"};
  // While this stream is open the connection is in COPY mode, so no other statement may run on the
  // transaction until complete(). The tuple below must keep the order of kColumns; "id" is not
  // listed, so the database fills it.
  pqxx::stream_to copy(w, kDataTable, kColumns);
  for (const SiteAlarmSnapshotData& r : rows)
    copy << std::tuple<const std::string&, int64_t, std::string, const std::string&, const std::string&>(
        sn, fileRecordId, text(r.logTime), r.jsonData, r.zoneInfo);
  // Ends the COPY explicitly, so that a row the server rejects throws from here and aborts the
  // caller's transaction; a destructor could not report it that way.
  copy.complete();
}

Result<int64_t> InsertSnapshotPackage(const SiteAlarmSnapshotFileRecord& record,
                                      std::span<const SiteAlarmSnapshotData> rows) {
  int64_t id = 0;
  // A description only: the callback issues its own statements, and the text gives the number of
  // rows instead of their contents.
  const std::string sqlForLog = std::string("INSERT INTO ") + kFileRecordTable + " ...; COPY " + kDataTable +
                                " (" + std::to_string(rows.size()) + " rows)";
  auto done = database::PgSQL().Run(sqlForLog, [&](pqxx::work& w) {
    // Set before the lock is requested, so waiting for the lock also counts against the 5 seconds;
    // an instance that waits longer gets an error instead of hanging.
    limitStatements(w);
    // Instances that ingest the same site-day at once meet here: the second waits for the first's
    // transaction, then finds its record and stores nothing.
    w.exec_params("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", record.fileName);
    // This look-up has to come after the lock. Under the default read committed isolation each
    // statement sees what was committed before it began, so the waiting instance finds the record
    // just stored. The order matches QuerySnapshotFileRecord, so both pick the same record if a
    // name occurs twice.
    const std::string known = std::string(R"(SELECT "id" FROM )") + kFileRecordTable +
                              R"( WHERE "file_name" = $1 ORDER BY "id" LIMIT 1)";
    if (auto r = w.exec_params(known, record.fileName); !r.empty()) {
      id = r[0][0].as<int64_t>();
      return pqxx::result{};
    }
    // The record goes first because the rows need its id: if the database answers 42, every copied
    // row gets file_record_id 42.
    id = InsertSnapshotFileRecord(w, record);
    InsertSnapshotData(w, record.sn, id, rows);
    return pqxx::result{};
  });
  if (!done) {
    logger::Log().Error("文件解析记录数据库创建失败", {logger::Err(done.error())});
    return std::unexpected(done.error());
  }
  return id;
}

}  // namespace alarmSnapshot
