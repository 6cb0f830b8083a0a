/*
 * Asks the platform to fetch a device's log, looks up the record of such a request and downloads a
 * log file. The three steps are separate calls that share no state, so the caller decides when to
 * look for the record and passes the file path itself. The first two check both the transport
 * result and the platform's own code.
 */
#include <fmt/format.h>

#include "repositories/api/vorra_pro/file_query.hpp"
#include "repositories/api/vorra_pro/unmarshal.hpp"

namespace vorra_pro {

Status QueryCallEmsLog(const std::string& sn, const std::string& logDay, int64_t logType) {
  constexpr std::string_view op = "QueryCallEmsLog";
  boost::json::object body{{"gatewayId", sn},   {"logEqSn", sn},      {"logId", sn},
                           {"logTime", logDay}, {"logType", logType}, {"lang", kLang}};
  auto res =
      VorraHttpPostUnmarshal<bool>(EnergyUrl("/hes-gateway/manage/logFileCall"), boost::json::value(body));
  if (!res) return std::unexpected(Wrapped(op, res.error()));
  if (res->code != domain::kVorraCodeOk) return std::unexpected(QueryFailed(op, res->code, res->message));
  // An OK code is not enough: the platform must also answer true. A missing result counts as a
  // refusal, and the message below tells it apart as "<nil>" from an explicit "false".
  if (res->result.value_or(false)) return {};
  return Fail(fmt::format("[QueryCallEmsLog] 查询失败 code: {}, result: {}, message: {}", res->code,
                          res->result ? "false" : "<nil>", res->message));
}

Result<dto::EmsLogRecordInfo> QueryEmsLogCallRecord(const std::string& sn, const std::string& logDay,
                                                    int64_t logType) {
  constexpr std::string_view op = "QueryEmsLogCallRecord";
  httpClient::Values params{{"linkId", {sn}},
                            {"pageIndex", {"1"}},
                            {"pageSize", {std::to_string(REQ_PAGE_SIZE)}},
                            {"pageNum", {"1"}},
                            {"lang", {std::string(kLang)}}};
  auto res = VorraHttpGetUnmarshal<std::vector<dto::EmsLogRecordInfo>>(
      EnergyUrl("/hes-gateway/manage/iotDeviceFileRecords"), params);
  if (!res) return std::unexpected(Wrapped(op, res.error()));
  if (res->code != domain::kVorraCodeOk) return std::unexpected(QueryFailed(op, res->code, res->message));
  if (res->result) {
    // The request names no day or type, so both are matched here and the first fitting record
    // wins. The day is compared as text, so logDay must be written exactly as the platform writes
    // logTime.
    for (const auto& record : res->result.value())
      if (record.logTime == logDay && record.codeType == logType) return record;
  }
  return Fail("[QueryEmsLogCallRecord] 没有召唤日志");
}

Result<std::string> QueryDownloadEmsLogFile(const std::string& filePath) {
  auto res = VorraHttpGet(EnergyUrl("/hes-upload/v1/file/download/") + filePath, {});
  if (!res) return std::unexpected(res.error());
  return std::move(res->Body);
}

}  // namespace vorra_pro
