// The raw log copy of a site analysis: 100,000 MQTT logs (about 500 bytes of JSON each) into fresh tables
// of schema "original", three ways in one run:
//   batched     the production path (pgsql::InsertSitesAnalysisRecords)
//   per-row     one INSERT per log (pgsql::InsertSitesAnalysisRecord), over the first 10,000 logs
//   bare COPY   libpq's COPY FROM STDIN of the same rows, rendered to COPY text beforehand (the ceiling)
// and prints rows/s of each, the batched path as a share of the bare COPY, and whether the batched and
// COPY tables hold the same rows.
//
//   build/bench/site_analysis_copy_bench [DSN]   (default: $POSTGRES_DSN, else the development store)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "copy_text.hpp"
#include "database/postgres.hpp"
#include "repositories/pgsql/original/log_original.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRows = 100000;
// Must not exceed kRows, because the per-row loop indexes the same logs up to this count with no
// bounds check.
constexpr size_t kPerRowRows = 10000;

// Every value derives from the index i, so each run inserts the same rows and all three paths work
// from identical input.
std::vector<dto::MqttLogItem> MakeLogs() {
  std::vector<dto::MqttLogItem> logs;
  logs.reserve(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    dto::MqttLogItem m;
    m.cmdType = "201";
    m.gatewayId = "BENCHSN0001";
    // One log per second from midnight: i = 3661 gives 01:01:01. The hour wraps at 24 while the
    // date stays fixed, so i = 86400 is 00:00:00 again and the last 13,600 logs repeat earlier
    // times.
    m.logTime = fmt::format("2024-05-01 {:02}:{:02}:{:02}", i / 3600 % 24, i / 60 % 60, i % 60);
    // The doubled braces are fmt escapes for single ones. The raw string keeps the backslashes of
    // the note as they are, so the data holds backslash sequences that COPY text would misread
    // unless they are escaped.
    std::string data = fmt::format(
        R"({{"cmdType":201,"equipNo":"BENCHSN0001","type":2,"timeStamp":{},"dataArea":{{"seq":{},)"
        R"("soc":{},"pv":[{},{},{},{}],"grid":{},"load":{},"bat":{{"v":51.{},"i":-{}.5,"t":2{}}},)"
        R"("note":"tab\there \\N \u00e9 é","mode":"self-consumption","flags":[true,false,null]}}}})",
        1714521600000 + i, i, i % 100, i % 7, i % 11, i % 13, i % 17, i % 5000, i % 3000, i % 10, i % 40,
        i % 9);
    // Takes off the outer closing brace so that padding members can be added to the top-level
    // object. Each key carries the current length, which grows every time, so no key repeats. A
    // pad is 11 bytes here, so the finished text is 491 to 501 bytes.
    data.pop_back();
    while (data.size() < 490) data += ",\"pad" + std::to_string(data.size()) + "\":0";
    data += "}";
    m.logData = std::move(data);
    logs.push_back(std::move(m));
  }
  return logs;
}

// Field order must match the column list in BareCopy: sn, cmd_type, time, data. Tabs separate the
// fields and a newline ends each row.
std::string RenderCopy(const std::vector<dto::MqttLogItem>& logs) {
  std::string out;
  out.reserve(logs.size() * 600);
  for (const auto& l : logs) {
    benchcopy::AppendField(out, l.gatewayId);
    out += '\t';
    benchcopy::AppendField(out, l.cmdType);
    out += '\t';
    benchcopy::AppendField(out, l.logTime);
    out += '\t';
    benchcopy::AppendField(out, l.logData);
    out += '\n';
  }
  return out;
}

// PQconnectdb returns an object even when the connection fails, and it still needs PQfinish; the
// owner does that when BareCopy throws.
struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, PgConnDeleter>;
using Res = std::unique_ptr<PGresult, PgResultDeleter>;

// Returns the seconds from sending the COPY command to the server's final result; connecting is
// left out. Throws on any failure.
double BareCopy(const std::string& dsn, const std::string& table, const std::string& text) {
  Conn conn(PQconnectdb(dsn.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  auto begin = Clock::now();
  Res start(PQexec(conn.get(), ("COPY " + table + " (sn, cmd_type, time, data) FROM STDIN").c_str()));
  if (PQresultStatus(start.get()) != PGRES_COPY_IN) throw std::runtime_error(PQerrorMessage(conn.get()));
  // Pieces of 1 MiB keep the length within the int that PQputCopyData takes. A cut may fall inside
  // a row, since libpq treats the data as one stream.
  constexpr size_t kChunk = 1 << 20;
  for (size_t off = 0; off < text.size(); off += kChunk) {
    const size_t n = std::min(kChunk, text.size() - off);
    if (PQputCopyData(conn.get(), text.data() + off, static_cast<int>(n)) != 1)
      throw std::runtime_error(PQerrorMessage(conn.get()));
  }
  if (PQputCopyEnd(conn.get(), nullptr) != 1) throw std::runtime_error(PQerrorMessage(conn.get()));
  // The server reports the outcome of the whole COPY only here, so a rejected row shows up at this
  // point and not while sending.
  Res done(PQgetResult(conn.get()));
  if (PQresultStatus(done.get()) != PGRES_COMMAND_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Expects Name to start with the nine characters of "original." and quotes what follows them; a
// Name shorter than nine characters makes substr throw.
std::string Quoted(const pgsql::QuerySitesAnalysisRecord& t) {
  return "\"original\".\"" + t.Name.substr(9) + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("POSTGRES_DSN");
  const std::string dsn = argc > 1 ? argv[1]
                          : env    ? env
                                   : "host=127.0.0.1 port=5432 user=vorra_toolbox dbname=vorra_toolbox_db "
                                     "sslmode=disable";
  auto pool = database::PgPool::Open(dsn, database::QueryLogger().LogMode(database::QueryLogger::Silent), 2);
  if (!pool) {
    fmt::print(stderr, "PostgreSQL: {}\n", pool.error().message);
    return 1;
  }
  (void)(*pool)->Exec("CREATE SCHEMA IF NOT EXISTS \"original\"");
  // Drops a table left by a run that stopped early, then creates it anew, so each path starts
  // empty.
  auto make = [&](const char* hex) {
    (void)(*pool)->Exec(std::string("DROP TABLE IF EXISTS \"original\".\"") + hex + "\"");
    auto t = pgsql::CreateSitesAnalysisRecordTableIn(**pool, hex);
    if (!t) throw std::runtime_error(t.error().message);
    return *t;
  };
  auto batched = make("beef00000000000000000001");
  auto perRow = make("beef00000000000000000002");
  auto copy = make("beef00000000000000000003");

  const auto logs = MakeLogs();
  size_t bytes = 0;
  for (const auto& l : logs) bytes += l.logData.size();
  fmt::print("{} logs, {:.0f} bytes of JSON each on average\n", logs.size(),
             double(bytes) / double(logs.size()));

  auto t0 = Clock::now();
  if (auto st = pgsql::InsertSitesAnalysisRecords(batched, logs); !st) {
    fmt::print(stderr, "batched: {}\n", st.error().message);
    return 1;
  }
  const double batchedSec = std::chrono::duration<double>(Clock::now() - t0).count();

  t0 = Clock::now();
  for (size_t i = 0; i < kPerRowRows; ++i)
    if (auto st = pgsql::InsertSitesAnalysisRecord(perRow, logs[i]); !st) {
      fmt::print(stderr, "per-row: {}\n", st.error().message);
      return 1;
    }
  // Covers kPerRowRows logs only, so the rate below divides by that count and not by kRows.
  const double perRowSec = std::chrono::duration<double>(Clock::now() - t0).count();

  const std::string text = RenderCopy(logs);
  const double copySec = BareCopy(dsn, Quoted(copy), text);

  // Rows are paired by id, which the COPY column list leaves to the table, so both tables must
  // number their rows in the same order. The full join keeps rows found on one side only, and IS
  // DISTINCT FROM counts their nulls as differences where a plain comparison would skip them.
  auto diff = (*pool)->Exec("SELECT count(*) FROM " + Quoted(batched) + " a FULL JOIN " + Quoted(copy) +
                            " c USING (id) WHERE a.sn IS DISTINCT FROM c.sn OR a.cmd_type IS DISTINCT FROM "
                            "c.cmd_type OR a.time IS DISTINCT FROM c.time OR a.data IS DISTINCT FROM c.data");
  // A failed query gives -1, which is reported as a difference and makes the exit code 1.
  const long differing = diff ? (*diff)[0][0].as<long>() : -1;

  const double batchedRate = double(kRows) / batchedSec;
  const double copyRate = double(kRows) / copySec;
  fmt::print("batched (production) {:>10.0f} rows/s  ({:.2f} s)\n", batchedRate, batchedSec);
  fmt::print("one INSERT per row   {:>10.0f} rows/s  ({:.2f} s for {} rows)\n",
             double(kPerRowRows) / perRowSec, perRowSec, kPerRowRows);
  fmt::print("bare COPY (libpq)    {:>10.0f} rows/s  ({:.2f} s)\n", copyRate, copySec);
  // Both paths load kRows rows, so this equals COPY time over batched time: 0.40 s against 0.50 s
  // gives 0.80.
  fmt::print("batched / bare COPY  {:.2f}\n", batchedRate / copyRate);
  fmt::print("batched and COPY tables {}\n",
             differing == 0 ? "equal" : fmt::format("DIFFER ({} rows)", differing));

  for (const auto* t : {&batched, &perRow, &copy}) (void)(*pool)->Exec("DROP TABLE " + Quoted(*t));
  return differing == 0 ? 0 : 1;
}
