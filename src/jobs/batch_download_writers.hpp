#pragma once
// The files of a batch download: workbooks and chart pages built in a temporary directory of their own and
// uploaded, device files uploaded straight from their bytes. Each writer answers the object name it wrote
// (also with an upload error, so callers look at the error first; empty when it failed before the upload).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <xlsxwriter.h>

#include "domain/error.hpp"
#include "dto/platform_log.hpp"
#include "dto/site.hpp"
#include "jobs/batch_download_types.hpp"
#include "models/model_pgsql/alarm_snapshot.hpp"
#include "utils/echart/echart.hpp"

namespace jobs {

inline constexpr std::string_view kBatchDownloadFolder = "BatchDownloadData";

// The cell text limit of the workbook format; longer texts are cut to it.
inline constexpr std::size_t kMaxCellChars = 32767;

// An object (or ZIP entry) name part that came from a request or the platform: no "..", no leading "/",
// no empty part.
Status CheckObjectName(std::string_view name);

// "BatchDownloadData/<sn>/<kind>/<file>", refused when a part would escape its folder.
Result<std::string> BatchDownloadObjectName(std::string_view sn, std::string_view kind,
                                            std::string_view file);

struct ObjectResult {
  std::string objectName;
  Status status;
};

ObjectResult SaveBatchDownloadPowerFlow(const std::string& sn, const std::string& day,
                                        const dto::SitePowerFlow& data);
ObjectResult SaveBatchDownloadMqttLog(const std::string& sn, const std::string& cmdType,
                                      const std::string& day, const std::vector<dto::MqttLogItem>& items);
ObjectResult SaveBatchDownloadEventAlarm(const std::string& sn, const std::string& day,
                                         const std::vector<dto::EventAlarmItem>& items);
ObjectResult SaveBatchDownloadAlarmSnapshot(const std::string& sn, const std::string& day,
                                            const std::vector<model_pgsql::SiteAlarmSnapshotData>& rows);
ObjectResult SaveBatchDownloadEmsLog(const std::string& sn, const std::string& bytes,
                                     const std::string& fileName, const std::string& logType,
                                     const std::string& day, std::chrono::sys_seconds callTime);
ObjectResult SaveBatchDownloadFaultRecord(const std::string& gatewayId, const std::string& bytes,
                                          const std::string& fileName);
ObjectResult SaveBatchDownloadUpdateLog(const std::string& sn,
                                        const std::vector<BatchDownloadSystemUpdateLogInfo>& system,
                                        const std::vector<BatchDownloadMirelUpdateLogInfo>& mirel);

// One series of the power-flow chart.
struct PowerFlowChartData {
  std::string Legend;
  std::optional<std::string> Color;
  std::optional<std::string> Stack;
  std::vector<echart::Point> Data;
};

echart::Chart CreatePowerFlowChart(const std::string& title, const std::string& subtitle, bool smooth,
                                   const std::vector<PowerFlowChartData>& series,
                                   const std::optional<std::string>& socColor,
                                   const std::vector<echart::Point>& soc);

// The page of one day's power flow (six series); exposed for the page check.
std::string RenderPowerFlowPage(const dto::SitePowerFlow& data);

// Column letters of a 1-based column number (1 -> A, 27 -> AA); an error outside 1..16384.
Result<std::string> ColumnName(int col);

using CellValue = std::variant<std::string, double>;

// Writes one cell by its 1-based column and row. A column out of range is logged and refused; the callers
// go on without the cell. Text over the format's limit is cut to it and logged.
Status excelSetCellValue(lxw_worksheet* sheet, int col, int row, const CellValue& value,
                         lxw_format* format = nullptr);

// The MQTT sheet of a workbook (header row, then one row per item); exposed for the benchmark.
Status FillMqttLog(lxw_workbook* wb, const std::vector<dto::MqttLogItem>& items);

// Extension of a fetched file name: the longest tail of ".letters-or-digits" groups (".tar.gz").
std::string FileExtension(std::string_view fileName);

// The trigger type of an update order number.
std::string TriggerType(std::string_view orderNo);

}  // namespace jobs
