// Decoding the files of one unpacked snapshot package into rows.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "function/SnapFile/parser.hpp"
#include "jobs/alarm_snapshot.hpp"
#include "logger/logger.hpp"
#include "utils/files/files.hpp"
#include "utils/files/fs_util.hpp"

namespace jobs {

namespace {

using model_pgsql::SiteAlarmSnapshotData;
using model_pgsql::SiteAlarmSnapshotFileRecord;

// The empty string needs its own test, since the search finds no wrong character in it. Only the
// ASCII digits pass, whatever the locale.
bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string baseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Reads in pieces of up to 64 KiB until read answers 0, so a short read is no error and the file's
// size is never asked for.
Result<std::string> readAll(const std::string& path) {
  files::detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(std::generic_category().message(errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal can interrupt the call before any data has come. Nothing is lost then, and the read
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::generic_category().message(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Strips the four characters that JSON counts as whitespace. For two spaces, "{}" and a newline, b
// is 2 and the last kept index 3, so the length is 3 - 2 + 1 = 2. The result points into `s`, so
// the text must outlive it.
std::string_view trimJsonSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The record's id is copied as it stands at decoding time. ingestPackage decodes before it stores
// the record, so that id is not yet one given by the database.
SiteAlarmSnapshotData rowOf(const SiteAlarmSnapshotFileRecord& record, std::chrono::sys_seconds at,
                            std::string json, const std::string& zone) {
  return {.id = 0,
          .sn = record.sn,
          .fileRecordId = record.id,
          .logTime = at,
          .jsonData = std::move(json),
          .zoneInfo = zone};
}

}  // namespace

// The name is later read as Unix seconds: 1700000000 passes, while nine digits or a name with an
// extension does not.
bool isOldSnapshotName(std::string_view base) {
  return base.size() == 10 && allDigits(base);
}

// The size test comes first and keeps the fixed positions in range. In 20240131_235959_123.zip the
// underscores sit at 8 and 15 and the suffix starts at 19, which makes 23. Digits are not checked
// to form a real date or time.
bool isNewSnapshotName(std::string_view base) {
  // 8 digits, "_", 6 digits, "_", 3 digits, ".zip"
  return base.size() == 23 && allDigits(base.substr(0, 8)) && base[8] == '_' &&
         allDigits(base.substr(9, 6)) && base[15] == '_' && allDigits(base.substr(16, 3)) &&
         base.substr(19) == ".zip";
}

Status handleAlarmSnapshotFiles(std::span<const std::string> files, const std::string& zone,
                                const SiteAlarmSnapshotFileRecord& record, SnapshotRows& rows) {
  for (const std::string& file : files) {
    const std::string base = baseName(file);
    if (isOldSnapshotName(base)) {
      // The old-form parser only returns its errors, so they are logged here.
      if (auto st = parserOldAlarmSnapshotFile(file, zone, record, rows); !st)
        logger::Log().Error("解析OLD告警快照文件失败", {logger::Err(st.error())});
    } else if (isNewSnapshotName(base)) {
      (void)parserNewAlarmSnapshotFile(file, zone, record, rows);  // logs its own failures
    } else {
      logger::Log().Warn("忽略文件", {logger::String("fileName", base), logger::String("filePath", file)});
    }
  }
  return {};
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the documented order of the operation
Status parserOldAlarmSnapshotFile(const std::string& path, const std::string& zone,
                                  const SiteAlarmSnapshotFileRecord& record, SnapshotRows& rows) {
  auto content = readAll(path);
  if (!content) return Fail(fmt::format("读取文件失败 {}: {}", path, content.error().message));
  // A file of nothing but whitespace gets past this test and fails in the JSON parse instead.
  if (content->empty()) return Fail("读取文件内容为空");

  // Invalid UTF-8 counts as bad JSON here: PostgreSQL would refuse the text and with it the whole package.
  boost::json::parse_options opts;
  // Boost.JSON stops at 32 levels of nesting by default, which would refuse deeper but valid
  // snapshots. The parse is only a check, and its value is thrown away.
  opts.max_depth = 1000;
  boost::system::error_code ec;
  (void)boost::json::parse(*content, ec, {}, opts);
  if (ec) return Fail(fmt::format("解析 JSON 失败 {}: {}", path, ec.message()));

  const std::string name = baseName(path);
  int64_t secs = 0;
  // The name is checked again because this function can be called without isOldSnapshotName.
  // from_chars stops at the first character that is no digit, so without the test of `end` a name
  // such as 123abc would pass as 123.
  auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), secs);
  if (err != std::errc() || end != name.data() + name.size())
    return Fail(fmt::format("解析 LogTime 失败 {}: strconv.ParseInt: parsing \"{}\": {}", path, name,
                            err == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));

  // The row takes the file's own text, trimmed, so key order and the spelling of numbers stay as
  // they came. A file named 1700000000 gets the time 2023-11-14 22:13:20 UTC.
  rows.push_back(rowOf(record, std::chrono::sys_seconds{std::chrono::seconds{secs}},
                       std::string(trimJsonSpace(*content)), zone));
  return {};
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the documented order of the operation
Status parserNewAlarmSnapshotFile(const std::string& path, const std::string& zone,
                                  const SiteAlarmSnapshotFileRecord& record, SnapshotRows& rows) {
  // Cuts four characters without looking at them, so the path must end in ".zip", as
  // isNewSnapshotName makes sure. The new directory lies beside the zip and goes when
  // ingestPackage removes the package's directory.
  const std::string dir = path.substr(0, path.size() - std::string_view(".zip").size());
  if (auto st = files::Unzip(path, dir); !st) {
    logger::Log().Error("zip文件解压失败", {logger::Err(st.error())});
    return st;
  }
  auto [inside, listed] = files::ListFiles(dir, true);
  if (!listed) {
    logger::Log().Error("遍历文件失败", {logger::Err(listed.error())});
    return listed;
  }
  // An empty zip is refused along with one of several files, so front() below has an element to
  // give.
  if (inside.size() != 1) {
    logger::Log().Error("zip文件内容不正确", {logger::String("filePath", path)});
    return Fail("zip文件内容不正确");
  }

  SnapFile::ParserAlarmSnapshot parser;
  parser.FilePath = inside.front();
  if (auto st = parser.ParserSnapFile(); !st) {
    logger::Log().Error("告警快照文件解析失败",
                        {logger::Err(st.error()), logger::String("filePath", parser.FilePath)});
    return st;
  }
  for (const SnapFile::SnapJson& snap : parser.SnapJson) {
    // One file may give several rows, each at its own snapshot's time. When a snapshot fails to
    // convert, the rows added before it stay in `rows`.
    auto json = SnapFile::Marshal(snap);
    if (!json) {
      Error e(fmt::format("告警快照数据转 JSON 失败 {}: {}", parser.FilePath, json.error().message));
      logger::Log().Error(e.message);
      return std::unexpected(e);
    }
    rows.push_back(rowOf(record, std::chrono::sys_seconds{std::chrono::seconds{snap.TimeStamp}},
                         std::move(*json), zone));
  }
  return {};
}

}  // namespace jobs
