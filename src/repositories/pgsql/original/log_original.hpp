#pragma once
// The raw log table of one site analysis: "original"."<record id>", one row per MQTT log the task fetched
// (LogOriginalRecord: id, sn, cmd_type, time, data). A rerun of the same record appends to it.
#include <string>
#include <vector>

#include "database/postgres.hpp"
#include "domain/error.hpp"
#include "dto/platform_log.hpp"

namespace pgsql {

inline constexpr std::string_view kOriginalSchema = "original";
// Rows per COPY of the batched copy; a refused batch is retried row by row, which bounds its cost.
inline constexpr size_t kOriginalBatchRows = 2000;

// The handle on one table. `DB` is the pool the rows go through; a handle without one refuses inserts.
struct QuerySitesAnalysisRecord {
  std::string Name;  // "original.<24 hex digits>"
  database::PgPool* DB = nullptr;
};

// Creates the table of record `id` (24 hex digits) in the process's pool when it does not exist yet.
Result<QuerySitesAnalysisRecord> CreateSitesAnalysisRecordTable(const std::string& id);
// The same in a given pool (tests, benchmarks).
Result<QuerySitesAnalysisRecord> CreateSitesAnalysisRecordTableIn(database::PgPool& pool,
                                                                  const std::string& id);

// One row.
Status InsertSitesAnalysisRecord(const QuerySitesAnalysisRecord& table, const dto::MqttLogItem& log);
// Every log in list order, many rows per statement. The first bad log (a time that does not parse, a NUL
// byte, data the database refuses) ends the copy with the error one-row inserts would have given for it;
// the rows before it are stored, whatever the batch they fell in.
Status InsertSitesAnalysisRecords(const QuerySitesAnalysisRecord& table,
                                  const std::vector<dto::MqttLogItem>& logs);

}  // namespace pgsql
