// Alarm snapshot ingestion without the download: 10,000 snapshots in 100 local packages (each a gzip'd
// tar of 10 zips holding a 10-record snapshot file), unpack-and-parse and database phases timed apart,
// beside `psql \copy` of the same rows and one autocommit INSERT per row, all in the same run.
//
//   build/bench/alarm_snapshot_bench [packages, default 100]
//
// with VT_TEST_POSTGRES_DSN (else POSTGRES_DSN, else the development DSN) naming the database; psql must
// be on PATH. Each run writes under a fresh site serial and deletes its rows at the end, so it can be
// rerun at will. The machine may be shared: run it twice and read the ratios, not the absolute figures.
// The row-by-row reference is only telling against a server that flushes its commits (the throw-away test
// stores run with fsync off); the bench prints which kind it ran against.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "copy_text.hpp"
#include "database/database.hpp"
#include "jobs/alarm_snapshot.hpp"
#include "logger/logger.hpp"
#include "repositories/alarm_snapshot_facade.hpp"
#include "support/package_builder.hpp"
#include "utils/files/files.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kZipsPerPackage = 10;
constexpr int kRecordsPerZip = 10;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A device-like record: a few alarms and 120 variables of every type.
std::string SnapFile(uint32_t firstTime, const std::string& sn) {
  snaptest::Bytes all;
  for (int i = 0; i < kRecordsPerZip; ++i) {
    snaptest::Record r;
    r.time = firstTime + static_cast<uint32_t>(i);
    r.tovaxSn = sn;
    r.alarms = {{101, 2, 1, r.time - 5}, {202, 1, 0, r.time - 2}};
    for (uint16_t x = 0; x < 120; ++x) {
      switch (x % 4) {
        case 0:
          r.xids.push_back(snaptest::U32(x, r.time + x));
          break;
        case 1:
          r.xids.push_back(snaptest::I32(x, -x));
          break;
        case 2:
          r.xids.push_back(snaptest::F32(x, 0.25f * static_cast<float>(x)));
          break;
        default:
          r.xids.push_back(snaptest::Str(x, "value-" + std::to_string(x)));
          break;
      }
    }
    const auto rec = snaptest::Encode(r);
    all.insert(all.end(), rec.begin(), rec.end());
  }
  return snappkg::text(all);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): two texts, named at the one call
int RunPsqlCopy(const std::string& dsn, const std::string& file) {
  const std::string cmd =
      "\\copy \"alarm_snapshot\".\"site_alarm_snapshot_data\" "
      "(sn, file_record_id, log_time, json_data, zone_info) FROM '" +
      file + "'";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("psql", "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", dsn.c_str(), "-c", cmd.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int run(int argc, char** argv) {
  const int packages = argc > 1 ? std::atoi(argv[1]) : 100;
  std::string dsn = Env("VT_TEST_POSTGRES_DSN");
  if (dsn.empty()) dsn = Env("POSTGRES_DSN");
  if (dsn.empty())
    dsn = "host=127.0.0.1 port=5432 user=vorra_toolbox dbname=vorra_toolbox_db sslmode=disable";
  logger::Install({.production = true});  // statement traces are Info: keep them out of the timing
  if (auto st = database::InitPostgreSQL(dsn); !st) {
    std::fprintf(stderr, "PostgreSQL: %s\n", st.error().message.c_str());
    return 1;
  }

  std::random_device rd;
  const std::string sn = "BENCH" + std::to_string(rd());
  const fs::path dir = fs::temp_directory_path() / ("vorratb-snapbench-" + sn);
  fs::create_directories(dir);

  // The packages as the platform would serve them.
  std::vector<fs::path> archives;
  for (int p = 0; p < packages; ++p) {
    std::vector<archivetest::Entry> entries;
    for (int z = 0; z < kZipsPerPackage; ++z) {
      const uint32_t first = 1714521600 + static_cast<uint32_t>((p * kZipsPerPackage + z) * kRecordsPerZip);
      char name[32];
      std::snprintf(name, sizeof name, "20240501_%06d_%03d.zip", p, z);
      entries.push_back({name, snappkg::snapZip(dir, SnapFile(first, sn))});
    }
    archives.push_back(dir / ("pkg" + std::to_string(p) + ".tgz"));
    archivetest::write(archives.back(), archivetest::Format::TarGz, entries);
  }

  // Unpack and parse.
  std::vector<model_pgsql::SiteAlarmSnapshotFileRecord> records;
  std::vector<jobs::SnapshotRows> rows(archives.size());
  size_t snapshots = 0, jsonBytes = 0;
  const auto parseStart = Clock::now();
  for (size_t p = 0; p < archives.size(); ++p) {
    const std::string out = (dir / ("AlarmSnapshot_" + std::to_string(p))).string();
    if (auto st = files::CheckAndCreateDir(out); !st) return 1;
    if (auto st = files::AutoExtract(archives[p].string(), out); !st) {
      std::fprintf(stderr, "extract: %s\n", st.error().message.c_str());
      return 1;
    }
    auto [found, listed] = files::ListFiles(out, true);
    model_pgsql::SiteAlarmSnapshotFileRecord rec{
        .codeType = 3,
        .fileName = sn + "-" + std::to_string(p),
        .fileUrl = "bench",
        .sn = sn,
        .logTime = std::chrono::sys_seconds{std::chrono::seconds{1714521600}},
        .startTime = std::chrono::sys_seconds{std::chrono::seconds{1714521600}},
        .endTime = std::chrono::sys_seconds{std::chrono::seconds{1714521600}},
        .completeTime = std::chrono::sys_seconds{std::chrono::seconds{1714521600}}};
    (void)jobs::handleAlarmSnapshotFiles(found, "Europe/Berlin", rec, rows[p]);
    snapshots += rows[p].size();
    for (const auto& r : rows[p]) jsonBytes += r.jsonData.size();
    records.push_back(rec);
  }
  const auto parseTime = Clock::now() - parseStart;

  // The database phase: one transaction per package.
  const auto dbStart = Clock::now();
  for (size_t p = 0; p < records.size(); ++p) {
    auto id = repositories::InsertSnapshotPackage(records[p], rows[p]);
    if (!id) {
      std::fprintf(stderr, "insert: %s\n", id.error().message.c_str());
      return 1;
    }
  }
  const auto dbTime = Clock::now() - dbStart;

  // psql \copy of the same rows (the process start and connection included).
  const std::string copyFile = (dir / "rows.copy").string();
  {
    std::string text;
    for (const auto& pkg : rows) {
      for (const auto& r : pkg) {
        benchcopy::AppendField(text, sn + "-copy");
        text += "\t0\t";
        text += timeutil::FormatDateTime(r.logTime);
        text += '\t';
        benchcopy::AppendField(text, r.jsonData);
        text += '\t';
        benchcopy::AppendField(text, r.zoneInfo);
        text += '\n';
      }
    }
    std::ofstream(copyFile, std::ios::binary) << text;
  }
  const auto copyStart = Clock::now();
  if (RunPsqlCopy(dsn, copyFile) != 0) {
    std::fprintf(stderr, "psql \\copy failed\n");
    return 1;
  }
  const auto copyTime = Clock::now() - copyStart;

  // One autocommit INSERT per row, the way rows were once written.
  const std::string insert =
      R"(INSERT INTO "alarm_snapshot"."site_alarm_snapshot_data" ("sn", "file_record_id", "log_time", "json_data", "zone_info") VALUES ($1, 0, $2::timestamp, $3, $4))";
  const std::string perRowSn = sn + "-row";
  const auto rowStart = Clock::now();
  for (const auto& pkg : rows) {
    for (const auto& r : pkg) {
      auto done = database::PgSQL().Exec(insert, perRowSn, timeutil::FormatDateTime(r.logTime), r.jsonData,
                                         r.zoneInfo);
      if (!done) {
        std::fprintf(stderr, "per-row insert: %s\n", done.error().message.c_str());
        return 1;
      }
    }
  }
  const auto rowTime = Clock::now() - rowStart;

  // Leave the tables as they were.
  (void)database::PgSQL().Run("cleanup", [&](pqxx::work& w) {
    w.exec_params(
        R"(DELETE FROM "alarm_snapshot"."site_alarm_snapshot_data" WHERE "sn" = ANY(ARRAY[$1, $2, $3]))", sn,
        sn + "-copy", perRowSn);
    return w.exec_params(R"(DELETE FROM "alarm_snapshot"."site_alarm_snapshot_file_record" WHERE "sn" = $1)",
                         sn);
  });
  fs::remove_all(dir);

  // Row-by-row commits cost little when the server does not flush them: say which kind of server this was.
  std::string durability = "?";
  (void)database::PgSQL().Run("SHOW", [&](pqxx::work& w) {
    auto r = w.exec(
        "SELECT current_setting('fsync') || ', synchronous_commit ' || "
        "current_setting('synchronous_commit')");
    durability = r[0][0].as<std::string>();
    return r;
  });

  const double n = static_cast<double>(snapshots);
  std::printf("alarm snapshot ingestion: %zu snapshots in %zu packages, %.1f MiB of JSON\n", snapshots,
              archives.size(), static_cast<double>(jsonBytes) / (1024.0 * 1024.0));
  std::printf("  server: fsync %s\n", durability.c_str());
  std::printf("  unpack + parse            %8.3f s  %10.0f snapshots/s\n", Seconds(parseTime),
              n / Seconds(parseTime));
  std::printf("  database (ours, 1 tx/pkg) %8.3f s  %10.0f rows/s\n", Seconds(dbTime), n / Seconds(dbTime));
  std::printf("  psql \\copy (reference)    %8.3f s  %10.0f rows/s\n", Seconds(copyTime),
              n / Seconds(copyTime));
  std::printf("  autocommit row by row     %8.3f s  %10.0f rows/s\n", Seconds(rowTime), n / Seconds(rowTime));
  std::printf("  ours / \\copy     %.2f (aim >= 0.6)\n", Seconds(copyTime) / Seconds(dbTime));
  std::printf("  ours / row by row %.1fx (aim >= 10x)\n", Seconds(rowTime) / Seconds(dbTime));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "alarm_snapshot_bench: %s\n", e.what());
    return 1;
  }
}
