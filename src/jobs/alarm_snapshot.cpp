/*
 * Brings the snapshot packages of one site-day into the database and reads the stored rows back.
 * The list of packages is fetched first; then each package whose file name has no record yet is
 * downloaded, unpacked, decoded and stored before the next one begins. They share one temporary
 * directory, in which each package clears away its own files. The first package that fails ends
 * the call, while those stored before it stay and are passed over next time.
 */
#include "jobs/alarm_snapshot.hpp"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "config/config.hpp"
#include "logger/logger.hpp"
#include "repositories/alarm_snapshot_facade.hpp"
#include "repositories/vorra_pro_facade.hpp"
#include "utils/files/files.hpp"
#include "utils/files/temp_dir.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace jobs {

namespace {

using model_pgsql::SiteAlarmSnapshotFileRecord;

// Brings its own slash at both ends, so the configured base is expected without a trailing one.
constexpr std::string_view kDownloadPath = "/hes-upload/v1/file/download/";

// Logs `msg` with the error and hands the error back.
std::unexpected<Error> logged(std::string_view msg, const Error& err) {
  logger::Log().Error(msg, {logger::Err(err)});
  return std::unexpected(err);
}

// Gives both forms the same type, a bare day becoming its midnight. `what` is the log text that
// tells which field was malformed.
Result<std::chrono::sys_seconds> parseTime(std::string_view text, bool dayOnly, std::string_view what) {
  Result<std::chrono::sys_seconds> t = std::chrono::sys_seconds{};
  if (dayOnly) {
    auto day = timeutil::ParseDay(text);
    if (day)
      t = std::chrono::sys_seconds{*day};
    else
      t = std::unexpected(day.error());
  } else {
    t = timeutil::ParseDateTime(text);
  }
  if (!t) return logged(what, t.error());
  return t;
}

// The site's zone name, from the site information of the package's serial.
Result<std::string> siteZone(const std::string& linkId) {
  auto res = repositories::QuerySiteInfoList(linkId, 1, 1);
  if (!res) return logged("站点信息查询失败。", res.error());
  const std::optional<std::vector<dto::SiteInfo>>& sites = res->result;
  // Exactly one site is accepted, because with none or several there is no single zone to give the
  // rows. An answer without a result list fails here too.
  if (!sites.has_value() || sites->size() != 1) {
    constexpr std::string_view msg = "站点信息查询失败，未查询待站点数据。";
    logger::Log().Error(msg, {logger::String("res", boost::json::serialize(boost::json::value_from(*res)))});
    return Fail(std::string(msg));
  }
  return sites->front().zoneInfo;
}

// Downloads, unpacks and decodes one package, then stores its record and rows together.
Status ingestPackage(const dto::AlarmSnapshotInfo& info, const std::string& tmp) {
  // Asked for first, so a package whose site has no usable answer fails before anything is
  // downloaded.
  auto zone = siteZone(info.linkId);
  if (!zone) return std::unexpected(zone.error());

  // The local names come from the package id: the platform's file name may hold "/" or "..".
  const std::string id = std::to_string(info.id);
  // For id 42 the archive is AlarmSnapshot_42.tgz, and its files are unpacked into
  // AlarmSnapshot_42 beside it.
  const std::string archive = tmp + "/AlarmSnapshot_" + id + ".tgz";
  const std::string url = config::Get("VORRA_DOWNLOAD") + std::string(kDownloadPath) + info.fileUrl;
  const std::string dir = tmp + "/AlarmSnapshot_" + id;
  // A site-day may bring many packages: each one's files go as soon as it is done.
  struct Cleanup {
    const std::string& archive;
    const std::string& dir;
    // Runs on each way out, early failures included. The error codes are ignored because the
    // archive or the directory may not exist yet.
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove(archive, ec);
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{archive, dir};
  if (auto st = files::DownloadFile(url, archive); !st) return logged("快照文件下载失败。", st.error());
  if (auto st = files::CheckAndCreateDir(dir); !st) return logged("文件夹创建失败", st.error());
  if (auto st = files::AutoExtract(archive, dir); !st) return logged("解压快照包失败", st.error());

  SiteAlarmSnapshotFileRecord record{.codeType = info.codeType,
                                     .fileName = info.fileName,
                                     .fileUrl = info.fileUrl,
                                     .sn = info.linkId,
                                     .state = model_pgsql::kSnapshotFileAnalysing};
  // A time that does not parse refuses the whole package before its files are decoded. No record
  // is stored then, so a later call takes the package up again.
  auto start = parseTime(info.startTime, false, "StartTime格式错误");
  if (!start) return std::unexpected(start.error());
  auto end = parseTime(info.endTime, false, "EndTime格式错误");
  if (!end) return std::unexpected(end.error());
  auto complete = parseTime(info.completeTime, false, "CompleteTime格式错误");
  if (!complete) return std::unexpected(complete.error());
  auto day = parseTime(info.logTime, true, "LogTime格式错误");
  if (!day) return std::unexpected(day.error());
  record.startTime = *start;
  record.endTime = *end;
  record.completeTime = *complete;
  record.logTime = *day;

  auto [found, listed] = files::ListFiles(dir, true);
  if (!listed) return logged("遍历文件失败", listed.error());
  SnapshotRows rows;
  (void)handleAlarmSnapshotFiles(found, *zone, record, rows);
  // Reached even when no file could be decoded and `rows` is empty: the record is what keeps the
  // package from being fetched again.
  auto stored = repositories::InsertSnapshotPackage(record, rows);
  if (!stored) return std::unexpected(stored.error());
  return {};
}

}  // namespace

Status GetAlarmSnapshotToDB(const std::stop_token& stop, const std::string& sn, const std::string& day) {
  auto packages = repositories::QueryAlarmSnapshotInfo(sn, day);
  if (!packages)
    return std::unexpected(
        Error::WrapText("[GetAlarmSnapshot] " + packages.error().message, packages.error()));

  auto tmp = files::TempDir::Make("vorratb-alarmSnapshot-");
  if (!tmp) {
    logger::Std().Printf("创建临时目录失败: {}\n", tmp.error().message);
    return std::unexpected(tmp.error());
  }

  for (const dto::AlarmSnapshotInfo& info : *packages) {
    // Looked at between packages only, so one already begun is finished. The caller gets an error,
    // not a success that covers part of the day.
    if (stop.stop_requested()) return Fail("context canceled");
    // Asked just before each package and not once for the whole list, so a file name listed twice
    // is found stored the second time.
    auto known = repositories::QuerySnapshotFileRecord(info.fileName);
    if (!known) {
      logger::Std().Printf("数据库快照文件记录查询失败: {}\n", known.error().message);
      return std::unexpected(known.error());
    }
    if (*known) continue;  // ingested by an earlier call
    // The packages after the failed one are not tried in this call.
    if (auto st = ingestPackage(info, tmp->path()); !st) return st;
  }
  return {};
}

Result<SnapshotRows> GetAlarmSnapshotData(const std::stop_token& stop, const std::string& sn,
                                          const std::string& day) {
  // After an incomplete ingestion the caller gets the error and not the rows stored so far.
  if (auto st = GetAlarmSnapshotToDB(stop, sn, day); !st) return std::unexpected(st.error());
  return repositories::QuerySnapshotData(sn, day);
}

}  // namespace jobs
