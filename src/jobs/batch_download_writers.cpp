/*
 * Turns collected site data into files in the object store: xlsx workbooks, an HTML power-flow
 * page and device files passed on as bytes. A refused object name ends a writer before it creates
 * a temporary directory or uploads. Workbook writers hand a fill callback to WriteWorkbook, which
 * creates, closes and uploads the file; the page writer takes similar steps itself, and device
 * files are streamed from memory. Cells go through excelSetCellValue with 1-based positions.
 */
#include "jobs/batch_download_writers.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <regex>
#include <spanstream>
#include <system_error>

#include <fmt/format.h>

#include "function/SnapFile/snap_json.hpp"
#include "jobs/workbook.hpp"
#include "logger/logger.hpp"
#include "repositories/alarm_snapshot_facade.hpp"
#include "utils/files/fs_util.hpp"
#include "utils/files/temp_dir.hpp"
#include "utils/mimetype/mimetype.hpp"
#include "utils/minio/minio.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace jobs {

namespace {

using logger::Err;
using logger::String;

Result<files::TempDir> createTempPath(const std::string& kind) {
  const std::string pattern = "vorratb-batchDownload-" + kind + "-";
  auto dir = files::TempDir::Make(pattern);
  if (!dir) logger::Log().Error("创建临时目录失败", {String("pathName", pattern + "*"), Err(dir.error())});
  return dir;
}

// Closes the workbook (which is when libxlsxwriter writes the file) unless that was done already.
using Fill = std::function<Status(lxw_workbook*)>;

// The common road of the workbook writers: temporary directory, fill, save, upload. The local file has a
// fixed name; only the object name carries the texts that came from the request.
ObjectResult WriteWorkbook(const std::string& kind, const Result<std::string>& objectName,
                           bool constantMemory, const Fill& fill) {
  if (!objectName) return {"", std::unexpected(objectName.error())};
  auto dir = createTempPath(kind);
  if (!dir) return {"", std::unexpected(dir.error())};
  const std::string path = dir->path() + "/workbook.xlsx";
  Workbook wb(path, dir->path(), constantMemory);
  if (wb.get() == nullptr) {
    logger::Log().Error("Excel文件save失败", {String("path", path), String("err", "workbook_new failed")});
    return {"", Fail("workbook_new failed: " + path)};
  }
  // Only errors returned by the fill stop the work. The fills drop the status of single cells, so
  // a refused cell leaves a gap while the rest is still saved.
  if (auto st = fill(wb.get()); !st) return {"", st};
  // The close has to succeed before the upload, since until then there is no complete file at
  // path.
  if (auto st = wb.Close(); !st) {
    logger::Log().Error("Excel文件save失败", {String("path", path), Err(st.error())});
    return {"", st};
  }
  if (auto st = minio::UploadFile(path, *objectName); !st) {
    logger::Log().Error("上传Excel文件失败",
                        {String("path", path), String("objectName", *objectName), Err(st.error())});
    return {*objectName, st};
  }
  return {*objectName, {}};
}

std::string DayDigits(std::string_view day) {
  std::string out;
  std::ranges::copy_if(day, std::back_inserter(out), [](char c) { return c != '-'; });
  return out;
}

// The first `maxChars` code points of UTF-8 text.
std::size_t Utf8PrefixBytes(std::string_view s, std::size_t maxChars) {
  // Counts lead bytes only: UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a
  // cut can't split a character. For "aéb" and a limit of 2 the scan passes a (1 byte) and é (2
  // bytes) and answers 3, the offset of b. Text within the limit answers its full size.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == maxChars) return i;
      ++chars;
    }
  }
  return s.size();
}

lxw_worksheet* FirstSheet(lxw_workbook* wb) {
  return workbook_add_worksheet(wb, "Sheet1");
}

// Writes the cells from column 1 to the right, all as text, so digits with leading zeros stay as
// they are. The column moves on even when a cell fails, so later values keep their place under the
// header.
void WriteRow(lxw_worksheet* ws, int row, std::initializer_list<std::string_view> cells,
              lxw_format* format = nullptr) {
  int col = 1;
  for (auto c : cells) (void)excelSetCellValue(ws, col++, row, std::string(c), format);
}

// Uses the row's own zone if it can be loaded. An empty or unknown zone falls back to
// FormatDateTime without a zone argument, and only the unknown one is logged.
std::string FormatLogTime(const model_pgsql::SiteAlarmSnapshotData& row) {
  if (row.zoneInfo.empty()) return timeutil::FormatDateTime(row.logTime);
  auto tz = timeutil::LoadZone(row.zoneInfo);
  if (!tz) {
    logger::Log().Warn("本地时间加载失败", {String("ZoneInfo", row.zoneInfo), Err(tz.error())});
    return timeutil::FormatDateTime(row.logTime);
  }
  return timeutil::Format(timeutil::kDateTimeLayout, row.logTime, *tz);
}

// Fills in the name and description of VID and PID entries through the memo; an entry whose lookup
// fails stays as it came. The original text is returned when it can't be parsed or the edited
// snapshot can't be written as JSON again, so the cell still shows the data.
std::string SnapshotDataText(const std::string& json, redis::EmsparaMemo& memo) {
  auto snap = SnapFile::UnmarshalSnapJson(json);
  if (!snap) return json;
  if (snap->SnapInfo.XidList) {
    for (auto& xid : *snap->SnapInfo.XidList) {
      const bool vid = xid.Type == "VID";
      if (!vid && xid.Type != "PID") continue;
      auto info = vid ? memo.Vid(xid.Id) : memo.Pid(xid.Id);
      if (!info) {
        logger::Log().Warn(vid ? "GetEmsparaVidInfo error" : "GetEmsparaPidInfo error", {Err(info.error())});
        continue;
      }
      xid.Macro = info->name;
      xid.Brief = info->desc;
    }
  }
  auto out = SnapFile::Marshal(*snap);
  if (!out) {
    logger::Log().Error("Marshal snapJson failed", {Err(out.error())});
    return json;
  }
  return std::move(*out);
}

// A float of the platform as the shortest decimal that reads back to it (1.1, not 1.100000023841858).
double Shortest(float f) {
  // fmt prints the fewest digits that identify the float and strtod reads them as a double; a
  // direct cast would carry the float's rounding error into the page.
  return std::strtod(fmt::format("{}", f).c_str(), nullptr);
}

// The times set the length: a time without a value becomes an empty point, and values beyond the
// last time are dropped. Three times with the values 1.5 and 2 give 1.5, 2 and no value.
std::vector<echart::Point> Points(const std::vector<std::string>& times, const std::vector<float>& values) {
  std::vector<echart::Point> out;
  out.reserve(times.size());
  for (std::size_t i = 0; i < times.size(); ++i)
    out.push_back({times[i], i < values.size() ? std::optional<double>(Shortest(values[i])) : std::nullopt});
  return out;
}

boost::json::array PointsJson(const std::vector<echart::Point>& points) {
  boost::json::array data;
  data.reserve(points.size());
  for (const auto& p : points) {
    // The pair starts as [time, null] and gets its number only if there is one. ECharts leaves a
    // gap in the line at null, where a 0 would draw a false reading.
    boost::json::array pair{boost::json::value(p.time), nullptr};
    if (p.value) pair[1] = *p.value;
    data.push_back(boost::json::object{{"name", ""}, {"value", std::move(pair)}});
  }
  return data;
}

Status WriteFile(const std::string& path, std::string_view content) {
  auto fd = files::detail::createFile(path, true);
  if (!fd) return std::unexpected(fd.error());
  if (auto st = files::detail::writeAll(fd->get(), content.data(), content.size(), path); !st) return st;
  return fd->close(path);
}

// Streams the caller's buffer in place, so bytes must stay unchanged until the upload returns. The
// content type comes from contentName, the file name as fetched, not from the object name.
ObjectResult UploadBytes(const Result<std::string>& objectName, const std::string& bytes,
                         const std::string& contentName) {
  if (!objectName) return {"", std::unexpected(objectName.error())};
  std::ispanstream in(std::span<const char>(bytes.data(), bytes.size()));
  auto st = minio::UploadFromReader(in, static_cast<int64_t>(bytes.size()), *objectName,
                                    mimetype::GetContentType(contentName));
  return {*objectName, st};
}

}  // namespace

// Compares whole parts between slashes, so "a/../b" is refused while "a..b" passes. An empty text
// passes too; BatchDownloadObjectName refuses that itself for sn and file.
Status CheckObjectName(std::string_view name) {
  if (name.starts_with('/')) return Fail(fmt::format("invalid object name \"{}\": starts with /", name));
  std::size_t start = 0;
  // With <= the part after the last slash is looked at even when it is empty. In "a/.." the parts
  // span 0 to 1 and 2 to 4; start then becomes 5, past the size, and the loop ends before substr
  // could throw.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..")
      return Fail(fmt::format("invalid object name \"{}\": holds ..", name));
    start = end + 1;
  }
  return {};
}

Result<std::string> BatchDownloadObjectName(std::string_view sn, std::string_view kind,
                                            std::string_view file) {
  std::string name = fmt::format("{}/{}/{}/{}", kBatchDownloadFolder, sn, kind, file);
  // sn and file are checked on their own because the joined name hides some cases: an empty sn or
  // a file with a leading slash would only show as a double slash in the middle.
  for (auto part : {sn, file})
    if (part.empty() || part.starts_with('/') || !CheckObjectName(part))
      return Fail(fmt::format("invalid object name \"{}\"", name));
  if (auto st = CheckObjectName(name); !st) return std::unexpected(st.error());
  return name;
}

Result<std::string> ColumnName(int col) {
  if (col < 1 || col > 16384) return Fail(fmt::format("invalid column number {}", col));
  std::string letters;
  // The letters are base 26 digits that run from 1 to 26, without a zero, hence the n - 1 in both
  // places. For 28, 27 % 26 gives B and 27 / 26 leaves 1, which puts A in front: AB. The limit
  // 16384 comes out as XFD.
  for (int n = col; n > 0; n = (n - 1) / 26)
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  return letters;
}

Status excelSetCellValue(lxw_worksheet* sheet, int col, int row, const CellValue& value, lxw_format* format) {
  auto letters = ColumnName(col);
  if (!letters) {
    logger::Log().Error("Excel 列标转换失败", {String("col", std::to_string(col)), Err(letters.error())});
    return std::unexpected(letters.error());
  }
  // Rows end at the xlsx limit; the lower bound also keeps row - 1 from wrapping round in the
  // unsigned row type.
  if (row < 1 || row > 1048576) return Fail(fmt::format("invalid cell reference {}{}", *letters, row));
  const auto r = static_cast<lxw_row_t>(row - 1);
  const auto c = static_cast<lxw_col_t>(col - 1);
  lxw_error rc = LXW_NO_ERROR;
  if (const auto* num = std::get_if<double>(&value)) {
    rc = worksheet_write_number(sheet, r, c, *num, format);
  } else {
    const auto& text = std::get<std::string>(value);
    // The limit counts characters, not bytes, so multi-byte text may take more than 32767 bytes
    // and still fit. The cut comes first because libxlsxwriter refuses a longer string whole,
    // which would leave the cell empty.
    const std::size_t keep = Utf8PrefixBytes(text, kMaxCellChars);
    if (keep < text.size()) {
      logger::Log().Warn("Excel 单元格文本超长，已截断", {String("cell", *letters + std::to_string(row)),
                                                          logger::Uint("bytes", text.size())});
      rc = worksheet_write_string(sheet, r, c, text.substr(0, keep).c_str(), format);
    } else {
      rc = worksheet_write_string(sheet, r, c, text.c_str(), format);
    }
  }
  if (rc != LXW_NO_ERROR) return Fail(lxw_strerror(rc));
  return {};
}

std::string FileExtension(std::string_view fileName) {
  // The search takes the leftmost match that reaches the end, so linked groups come back together:
  // "log.tar.gz" gives ".tar.gz", "a.b-c.log" gives ".log" because the dash breaks the chain, and
  // "report" gives an empty text.
  static const std::regex re("(\\.[a-zA-Z0-9]+)+$");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(fileName.begin(), fileName.end(), m, re)) return "";
  return m.str(0);
}

// Looks only at the first two characters, and case counts: "CH0017" is "Auto", while "ch0017" and
// texts shorter than two characters are "unknown".
std::string TriggerType(std::string_view orderNo) {
  const auto prefix = orderNo.substr(0, std::min<std::size_t>(2, orderNo.size()));
  if (prefix == "CH") return "Auto";
  if (prefix == "DH") return "Manual";
  if (prefix == "SH") return "Span Auto";
  return "unknown";
}

// Rows go strictly from top to bottom, as SaveBatchDownloadMqttLog asks for constant memory mode,
// in which libxlsxwriter can't go back to a row it has passed.
Status FillMqttLog(lxw_workbook* wb, const std::vector<dto::MqttLogItem>& items) {
  lxw_worksheet* ws = FirstSheet(wb);
  WriteRow(ws, 1, {"Type", "Time", "Data"});
  int row = 2;
  for (const auto& it : items) WriteRow(ws, row++, {it.cmdType, it.logTime, it.logData});
  return {};
}

ObjectResult SaveBatchDownloadMqttLog(const std::string& sn, const std::string& cmdType,
                                      const std::string& day, const std::vector<dto::MqttLogItem>& items) {
  auto name = BatchDownloadObjectName(sn, "MQTT", fmt::format("MqttLog_{}_{}.xlsx", cmdType, DayDigits(day)));
  return WriteWorkbook("mqtt", name, true, [&](lxw_workbook* wb) { return FillMqttLog(wb, items); });
}

ObjectResult SaveBatchDownloadEventAlarm(const std::string& sn, const std::string& day,
                                         const std::vector<dto::EventAlarmItem>& items) {
  auto name = BatchDownloadObjectName(sn, "EventAlarm", fmt::format("EventAlarm_{}.xlsx", DayDigits(day)));
  return WriteWorkbook("eventAlarm", name, true, [&](lxw_workbook* wb) -> Status {
    lxw_worksheet* ws = FirstSheet(wb);
    WriteRow(ws, 1, {"ID", "Time", "Type", "AlarmCode", "Name", "StartTime", "EndTime", "Data"});
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& it = items[i];
      // An item with a missing or empty ID gets its place in the list: the third item gets "3" and
      // stands in row 4, below the header.
      const std::string id = it.id && !it.id->empty() ? *it.id : std::to_string(i + 1);
      WriteRow(ws, static_cast<int>(i) + 2,
               {id, it.logTime, it.logType, it.alarmCode, it.logName, it.startTime, it.endTime.value_or(""),
                it.logData});
    }
    return {};
  });
}

ObjectResult SaveBatchDownloadAlarmSnapshot(const std::string& sn, const std::string& day,
                                            const std::vector<model_pgsql::SiteAlarmSnapshotData>& rows) {
  auto name = BatchDownloadObjectName(sn, "AlarmSnapshot", fmt::format("EventAlarm_{}.xlsx", DayDigits(day)));
  return WriteWorkbook("alarmSnapshot", name, true, [&](lxw_workbook* wb) -> Status {
    std::vector<const model_pgsql::SiteAlarmSnapshotData*> sorted;
    sorted.reserve(rows.size());
    for (const auto& r : rows) sorted.push_back(&r);
    // Sorts pointers, so the snapshot texts aren't copied and the caller's list keeps its order.
    // The sort is stable: rows with the same logTime stay in the order they came in.
    std::ranges::stable_sort(sorted, {}, &model_pgsql::SiteAlarmSnapshotData::logTime);
    // The dictionaries are read once per workbook, not once per XID.
    redis::EmsparaMemo memo([](redis::EmsparaKind k) { return repositories::GetEmsparaDictionary(k); });
    lxw_worksheet* ws = FirstSheet(wb);
    WriteRow(ws, 1, {"ID", "Time", "Data"});
    int row = 2;
    for (const auto* r : sorted) {
      (void)excelSetCellValue(ws, 1, row, static_cast<double>(r->id));
      (void)excelSetCellValue(ws, 2, row, FormatLogTime(*r));
      (void)excelSetCellValue(ws, 3, row, SnapshotDataText(r->jsonData, memo));
      ++row;
    }
    return {};
  });
}

namespace {

// Sets the versions side by side, each as a block of three rows with labels and values in two
// columns, and an empty column after it: the first takes columns 1 and 2, the second 4 and 5. Each
// block starts at firstRow again, which constant memory mode would not allow.
void WriteVersionLines(lxw_worksheet* ws, int firstRow,
                       const std::vector<BatchDownloadUpdateLogVersionInfo>& lines) {
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const int col = 3 * static_cast<int>(k) + 1;
    const std::string* values[] = {&lines[k].name, &lines[k].oldVer, &lines[k].newVer};
    const char* labels[] = {"Name", "OldVer", "NewVer"};
    for (int i = 0; i < 3; ++i) {
      (void)excelSetCellValue(ws, col, firstRow + i, std::string(labels[i]));
      (void)excelSetCellValue(ws, col + 1, firstRow + i, *values[i]);
    }
  }
}

Status FillUpdateLog(lxw_workbook* wb, const std::vector<BatchDownloadSystemUpdateLogInfo>& system,
                     const std::vector<BatchDownloadMirelUpdateLogInfo>& mirel) {
  // libxlsxwriter names sheets when they are added, so "Sheet1" is born as "SystemUpdate".
  lxw_worksheet* sys = workbook_add_worksheet(wb, "SystemUpdate");
  if (sys == nullptr) {
    logger::Log().Error("Excel Sheet1更名失败",
                        {String("sheetName", "SystemUpdate"), String("err", "add sheet")});
    return Fail("Excel Sheet1更名失败");
  }
  lxw_worksheet* mir = workbook_add_worksheet(wb, "mirelUpdate");
  if (mir == nullptr) {
    logger::Log().Error("Excel 新增Sheet失败",
                        {String("sheetName", "mirelUpdate"), String("err", "add sheet")});
    return Fail("Excel 新增Sheet失败");
  }
  lxw_format* bold = workbook_add_format(wb);
  if (bold == nullptr) {
    logger::Log().Error("Excel 新增Sheet失败", {String("err", "add format")});
    return Fail("Excel 新增Sheet失败");
  }
  format_set_bold(bold);

  int r = 1;
  for (const auto& e : system) {
    WriteRow(sys, r, {"OrderNo", "GateSn", "TriggerType", "FileName", "UpdateTime", "Result"}, bold);
    WriteRow(sys, r + 1, {e.orderNo, e.gateSn, e.triggerType, e.fileName, e.updateTime, e.result});
    (void)excelSetCellValue(sys, 1, r + 3, std::string("GateVer"), bold);
    // Must run before SubVer is written below: the later write to a cell wins, and in the other
    // order the NewVer label would replace it.
    WriteVersionLines(sys, r + 4, e.gateVerList);
    // "SubVer" takes the place of the first "NewVer" label, so the sub-device blocks follow directly.
    (void)excelSetCellValue(sys, 1, r + 6, std::string("SubVer"), bold);
    for (std::size_t j = 0; j < e.subVerList.size(); ++j) {
      // Each sub-device takes four rows, one for its number and three for its versions: with r = 1
      // the first starts in row 8 and the second in row 12.
      const int s = r + 7 + 4 * static_cast<int>(j);
      (void)excelSetCellValue(sys, 1, s, std::string("SubSn"));
      (void)excelSetCellValue(sys, 2, s, e.subVerList[j].devSn);
      WriteVersionLines(sys, s + 1, e.subVerList[j].devVerList);
    }
    // Steps over the entry's own rows and four for each sub-device, which leaves one empty row.
    // With r = 1 and two sub-devices the last block ends in row 15 and the next entry starts in
    // row 17.
    r += 8 + 4 * static_cast<int>(e.subVerList.size());
  }

  for (std::size_t i = 0; i < mirel.size(); ++i) {
    const auto& e = mirel[i];
    // The height is fixed, as details grow only to the right: rows m to m + 8 are used and m + 9
    // stays empty, so entries start in rows 1, 11, 21.
    const int m = 1 + 10 * static_cast<int>(i);
    WriteRow(mir, m, {"OrderNo", "GateSn", "TriggerType", "MirelSn", "EndTime", "Result"}, bold);
    WriteRow(mir, m + 1, {e.orderNo, e.gateSn, e.triggerType, e.mirelSn, e.endTime, e.result});
    (void)excelSetCellValue(mir, 1, m + 3, std::string("mirelVer"), bold);
    for (std::size_t k = 0; k < e.detailList.size(); ++k) {
      const auto& d = e.detailList[k];
      const int col = 3 * static_cast<int>(k) + 1;
      const char* labels[] = {"FileName", "FileOrder", "ResultDesc", "OldVer", "NewVer"};
      const std::string* values[] = {&d.fileName, &d.fileOrder, &d.resultDesc, &d.oldVer, &d.newVer};
      for (int x = 0; x < 5; ++x) {
        (void)excelSetCellValue(mir, col, m + 4 + x, std::string(labels[x]));
        (void)excelSetCellValue(mir, col + 1, m + 4 + x, *values[x]);
      }
    }
  }
  return {};
}

}  // namespace

ObjectResult SaveBatchDownloadUpdateLog(const std::string& sn,
                                        const std::vector<BatchDownloadSystemUpdateLogInfo>& system,
                                        const std::vector<BatchDownloadMirelUpdateLogInfo>& mirel) {
  // A local file name on purpose: the name tells the operator when it was written.
  const std::string when = timeutil::Format(
      "%Y-%m-%d_%H:%M:%S", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
      timeutil::Local());
  auto name = BatchDownloadObjectName(sn, "UpdateLog", fmt::format("UpdateLog_{}_{}.xlsx", sn, when));
  // Constant memory mode is off because FillUpdateLog goes back to earlier rows for each version
  // block.
  return WriteWorkbook("updateLog", name, false,
                       [&](lxw_workbook* wb) { return FillUpdateLog(wb, system, mirel); });
}

// Draws the given series in an upper plot and soc in a lower one. Index 0 or 1 ties a series to
// its axes and the axes to their grid; these have to stay in step, or a line lands in the wrong
// plot.
echart::Chart CreatePowerFlowChart(const std::string& /*title*/, const std::string& /*subtitle*/,
                                   bool /*smooth*/, const std::vector<PowerFlowChartData>& series,
                                   const std::optional<std::string>& socColor,
                                   const std::vector<echart::Point>& soc) {
  namespace json = boost::json;
  json::array list;
  for (const auto& s : series) {
    json::object o{{"name", s.Legend},
                   {"type", "line"},
                   {"xAxisIndex", 0},
                   {"yAxisIndex", 0},
                   {"smooth", true},
                   {"symbol", "none"},
                   {"areaStyle", json::object{{"opacity", 0.4}}},
                   {"data", PointsJson(s.Data)}};
    if (s.Color) o["itemStyle"] = json::object{{"color", *s.Color}};
    if (s.Stack) o["stack"] = *s.Stack;
    list.push_back(std::move(o));
  }
  json::object socSeries{{"name", "SOC"},  {"type", "line"},   {"xAxisIndex", 1},        {"yAxisIndex", 1},
                         {"smooth", true}, {"symbol", "none"}, {"data", PointsJson(soc)}};
  if (socColor) socSeries["itemStyle"] = json::object{{"color", *socColor}};
  list.push_back(std::move(socSeries));

  // Both zoom controls act on both time axes, so the two plots keep showing the same span and the
  // lower axis can label both.
  json::array zoomAxes{0, 1};
  // At the chart height of 500px the upper plot runs from 60 to 235 pixels and the lower one from
  // 275 to 450, so they don't overlap.
  json::object options{
      {"legend", json::object{{"show", true}}},
      {"tooltip", json::object{{"show", true},
                               {"trigger", "axis"},
                               {"axisPointer", json::object{{"type", "cross"}}},
                               {"backgroundColor", "#ffffff"},
                               {"borderColor", "#333333"}}},
      {"grid", json::array{json::object{{"top", "60"}, {"height", "35%"}},
                           json::object{{"top", "55%"}, {"height", "35%"}}}},
      {"xAxis", json::array{json::object{{"type", "time"}, {"show", false}, {"gridIndex", 0}},
                            json::object{{"type", "time"}, {"show", true}, {"gridIndex", 1}}}},
      {"yAxis", json::array{json::object{{"name", "功率(kw)"}, {"gridIndex", 0}},
                            json::object{{"name", "SOC(%)"}, {"gridIndex", 1}}}},
      {"dataZoom",
       json::array{json::object{{"type", "slider"}, {"xAxisIndex", zoomAxes}, {"start", 0}, {"end", 100}},
                   json::object{{"type", "inside"}, {"xAxisIndex", zoomAxes}, {"start", 0}, {"end", 100}}}},
      {"series", std::move(list)}};
  return echart::Chart{.options = std::move(options), .width = "1280px", .height = "500px", .theme = "shine"};
}

std::string RenderPowerFlowPage(const dto::SitePowerFlow& data) {
  const auto& t = data.deviceTimeArray;
  // The series share one time array, so values are matched to times by index and a shorter value
  // array ends in gaps. No stack is set, so the lines overlap instead of adding up.
  const std::vector<PowerFlowChartData> series{
      {"光伏", "#F1A502", std::nullopt, Points(t, data.powerSunArray)},
      {"发电机", "#5398FF", std::nullopt, Points(t, data.powerGenArray)},
      {"市电", "#BB56FD", std::nullopt, Points(t, data.powerUtiArray)},
      {"cellix", "#41D187", std::nullopt, Points(t, data.powerSarnexArray)},
      {"家庭负载", "#0BF5FF", std::nullopt, Points(t, data.powerLoadArray)},
  };
  return echart::RenderPage(CreatePowerFlowChart("", "", true, series, "#3E7B4D", Points(t, data.socArray)));
}

ObjectResult SaveBatchDownloadPowerFlow(const std::string& sn, const std::string& day,
                                        const dto::SitePowerFlow& data) {
  auto name = BatchDownloadObjectName(sn, "PowerFlow", fmt::format("PowerFlow_{}.html", DayDigits(day)));
  if (!name) return {"", std::unexpected(name.error())};
  auto dir = createTempPath("powerFlow");
  if (!dir) return {"", std::unexpected(dir.error())};
  const std::string path = dir->path() + "/page.html";
  // A page that could not be written whole is not uploaded: a cut page draws nothing.
  if (auto st = WriteFile(path, RenderPowerFlowPage(data)); !st) {
    logger::Log().Error("PowerFlow文件写入失败", {String("path", path), Err(st.error())});
    return {"", st};
  }
  if (auto st = minio::UploadFile(path, *name); !st) {
    logger::Log().Error("上传PowerFlow文件失败",
                        {String("path", path), String("objectName", *name), Err(st.error())});
    return {"", st};
  }
  return {*name, {}};
}

ObjectResult SaveBatchDownloadEmsLog(const std::string& sn, const std::string& bytes,
                                     const std::string& fileName, const std::string& logType,
                                     const std::string& day, std::chrono::sys_seconds callTime) {
  std::string dayUnderscore = day;
  std::ranges::replace(dayUnderscore, '-', '_');
  // callTime goes in as Unix seconds, so calls at different times for the same day and type get
  // different names. For sn S1, type ems, day 2024-03-05, second 1709600000 and a fetched x.tar.gz
  // the result is EmsLog_S1_ems_2024_03_05_1709600000.tar.gz.
  const std::string file = fmt::format("EmsLog_{}_{}_{}_{}{}", sn, logType, dayUnderscore,
                                       callTime.time_since_epoch().count(), FileExtension(fileName));
  return UploadBytes(BatchDownloadObjectName(sn, "EmsLogs", file), bytes, fileName);
}

ObjectResult SaveBatchDownloadFaultRecord(const std::string& gatewayId, const std::string& bytes,
                                          const std::string& fileName) {
  // Keeps the fetched file name, so the same recording fetched again for a gateway goes to the
  // same object name.
  return UploadBytes(BatchDownloadObjectName(gatewayId, "FaultRecord", fileName), bytes, fileName);
}

}  // namespace jobs
