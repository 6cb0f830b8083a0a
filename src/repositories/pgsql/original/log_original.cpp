#include "repositories/pgsql/original/log_original.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "database/database.hpp"
#include "domain/object_id.hpp"
#include "logger/logger.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace pgsql {

namespace {

constexpr std::string_view kInsertFailed = "插入LogOriginalRecord数据失败";

// The quoted identifier of the table; only ever built from a checked id, so it cannot carry quotes.
std::string QuotedTable(const std::string& hexId) {
  return fmt::format("\"{}\".\"{}\"", kOriginalSchema, hexId);
}

std::string QuotedTable(const QuerySitesAnalysisRecord& t) {
  return QuotedTable(t.Name.substr(kOriginalSchema.size() + 1));
}

// A log's row: its four column texts, appended to a flat list of cells (four per row) that serves both
// as the statement's parameters and, when a statement fails, as the rows to retry one by one.
constexpr size_t kColumns = 4;
using Cells = std::vector<std::string>;

Error InsertError(const Error& cause) {
  logger::Log().Error(kInsertFailed, {logger::Err(cause)});
  return Error::WrapText(fmt::format("{} {}", kInsertFailed, cause.message), cause);
}

// Appends the row of a log, or answers the error its insert fails with before reaching the database.
Status AppendRow(const dto::MqttLogItem& log, Cells& cells) {
  auto t = timeutil::ParseDateTime(log.logTime);
  if (!t) {
    logger::Log().Error("logTime格式错误", {logger::String("time", log.logTime), logger::Err(t.error())});
    return std::unexpected(Error::WrapText(
        fmt::format("logTime格式错误 logTime={} {}", log.logTime, t.error().message), t.error()));
  }
  // PostgreSQL text cannot hold a NUL byte, and a C-string parameter would silently end at one.
  for (const std::string* s : {&log.gatewayId, &log.cmdType, &log.logData})
    if (s->find('\0') != std::string::npos)
      return std::unexpected(InsertError(Error("invalid byte sequence for encoding \"UTF8\": 0x00")));
  cells.insert(cells.end(), {log.gatewayId, log.cmdType, timeutil::FormatDateTime(*t), log.logData});
  return {};
}

Status Refuse(const QuerySitesAnalysisRecord& table) {
  if (table.DB != nullptr) return {};
  logger::Log().Error("数据库未初始化，请先调用CreateSitesAnalysisRecordTable初始化数据库。");
  return Fail("please call CreateSitesAnalysisRecordTable to initialize the database first");
}

std::string InsertSql(const QuerySitesAnalysisRecord& table, size_t rows) {
  std::string sql =
      "INSERT INTO " + QuotedTable(table) + " (\"sn\", \"cmd_type\", \"time\", \"data\") VALUES ";
  sql.reserve(sql.size() + rows * 24);
  for (size_t i = 0; i < rows; ++i) {
    const size_t p = i * 4;
    sql += fmt::format("{}(${},${},${},${})", i ? "," : "", p + 1, p + 2, p + 3, p + 4);
  }
  return sql;
}

Status InsertRow(const QuerySitesAnalysisRecord& table, std::span<const std::string> r) {
  auto res = table.DB->Exec(InsertSql(table, 1), r[0], r[1], r[2], r[3]);
  if (!res) return std::unexpected(InsertError(res.error()));
  return {};
}

// The rows in one statement; when the database refuses the statement (nothing of it is stored), the same
// rows one by one, so that those before the bad one stay and the bad one gives its own error.
Status InsertBatch(const QuerySitesAnalysisRecord& table, const Cells& cells) {
  const size_t rows = cells.size() / kColumns;
  if (rows == 0) return {};
  if (rows > 1) {
    // COPY is the fast path; the library escapes each field into COPY's text format.
    auto res = table.DB->Run(fmt::format("COPY {} ... ({} rows)", QuotedTable(table), rows), [&](pqxx::work&
                                                                                                     w) {
      pqxx::stream_to copy(w, QuotedTable(table), std::vector<std::string>{"sn", "cmd_type", "time", "data"});
      for (size_t i = 0; i < rows; ++i) {
        const std::string* r = &cells[i * kColumns];
        copy << std::tie(r[0], r[1], r[2], r[3]);
      }
      copy.complete();
      return pqxx::result{};
    });
    if (res) return {};
  }
  for (size_t i = 0; i < rows; ++i)
    if (auto st = InsertRow(table, std::span(cells).subspan(i * kColumns, kColumns)); !st) return st;
  return {};
}

}  // namespace

Result<QuerySitesAnalysisRecord> CreateSitesAnalysisRecordTableIn(database::PgPool& pool,
                                                                  const std::string& id) {
  auto oid = domain::ObjectId::FromHex(id);
  if (!oid) {
    logger::Log().Error("AutoMigrate SitesAnalysisRecordTable failed", {logger::Err(oid.error())});
    return std::unexpected(oid.error());
  }
  const std::string hex = oid->Hex();
  auto res = pool.Exec("CREATE TABLE IF NOT EXISTS " + QuotedTable(hex) +
                       " (\"id\" bigserial PRIMARY KEY, \"sn\" text, \"cmd_type\" text,"
                       " \"time\" timestamp without time zone, \"data\" jsonb)");
  if (!res) {
    logger::Log().Error("AutoMigrate SitesAnalysisRecordTable failed", {logger::Err(res.error())});
    return std::unexpected(res.error());
  }
  return QuerySitesAnalysisRecord{std::string(kOriginalSchema) + "." + hex, &pool};
}

Result<QuerySitesAnalysisRecord> CreateSitesAnalysisRecordTable(const std::string& id) {
  return CreateSitesAnalysisRecordTableIn(database::PgSQL(), id);
}

Status InsertSitesAnalysisRecord(const QuerySitesAnalysisRecord& table, const dto::MqttLogItem& log) {
  if (auto st = Refuse(table); !st) return st;
  Cells cells;
  if (auto st = AppendRow(log, cells); !st) return st;
  return InsertRow(table, cells);
}

Status InsertSitesAnalysisRecords(const QuerySitesAnalysisRecord& table,
                                  const std::vector<dto::MqttLogItem>& logs) {
  if (auto st = Refuse(table); !st) return st;
  Cells batch;
  batch.reserve(std::min(logs.size(), kOriginalBatchRows) * kColumns);
  for (const auto& log : logs) {
    if (auto bad = AppendRow(log, batch); !bad) {
      // The rows before a log that never reaches the database still go in.
      if (auto st = InsertBatch(table, batch); !st) return st;
      return bad;
    }
    if (batch.size() == kOriginalBatchRows * kColumns) {
      if (auto st = InsertBatch(table, batch); !st) return st;
      batch.clear();
    }
  }
  return InsertBatch(table, batch);
}

}  // namespace pgsql
