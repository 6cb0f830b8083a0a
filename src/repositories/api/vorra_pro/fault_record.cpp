/*
 * Covers the fault recordings of a device: listing what can be called up, requesting it, listing
 * the requests and their parts, and downloading one part with its file name. The queries share no
 * state; ids and indexes pass through the caller. Download names come from the Content-Disposition
 * header, which is decoded by the helpers at the top.
 */
#include <fmt/format.h>

#include "logger/logger.hpp"
#include "repositories/api/vorra_pro/file_query.hpp"
#include "repositories/api/vorra_pro/unmarshal.hpp"

namespace vorra_pro {
namespace {

std::string Lang() {
  return std::string(kLang);
}

// Value of one hex digit in either case, such as 'c' giving 99 - 97 + 10 = 12, or -1 for any other
// character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding: "+" is a space, %XX a byte; a broken escape makes the whole text undecodable.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 rejects it, while
      // "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%E6" becomes 14 * 16 + 6 = 230, one raw byte; a multi-byte UTF-8 character is rebuilt
      // from consecutive escapes.
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment skips the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Takes everything after "filename=", strips the quotes at both ends and decodes it:
// filename="a%20b.xls" gives a b.xls. The result is empty when the key is missing or an escape is
// broken.
std::string FileNameOfDisposition(std::string_view disposition) {
  constexpr std::string_view key = "filename=";
  auto pos = disposition.find(key);
  if (pos == std::string_view::npos) return {};
  std::string_view name = disposition.substr(pos + key.size());
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  return QueryUnescape(name).value_or(std::string());
}

Result<std::vector<dto::FaultRecordCallableInfo>> QueryFaultRecordCallableList(int64_t deviceType,
                                                                               const std::string& sn) {
  httpClient::Values params{
      {"deviceSerial", {sn}}, {"callType", {std::to_string(deviceType)}}, {"lang", {Lang()}}};
  auto res = VorraHttpGetUnmarshal<std::vector<dto::FaultRecordCallableInfo>>(
      EnergyUrl("/hes-gateway/manage/getWaveRecordingCatalog"), params);
  if (!res) {
    // An unreachable platform reads as an empty catalogue.
    logger::Log().Error("[queryFaultRecordCallableList] Response failed", {logger::Err(res.error())});
    return std::vector<dto::FaultRecordCallableInfo>{};
  }
  if (res->code == domain::kVorraCodeOk)
    return res->result.value_or(std::vector<dto::FaultRecordCallableInfo>{});
  // The platform reports an empty catalogue as code 400 with this exact text, so it is turned into
  // an empty list. Any other code is an error.
  if (res->code == 400 && res->message == "故障目录为空") return std::vector<dto::FaultRecordCallableInfo>{};
  return std::unexpected(QueryFailed("QueryFaultRecordCallableList", res->code, res->message));
}

Status QueryCellFaultRecord(int64_t deviceType, const std::string& sn, const std::vector<int64_t>& indexes) {
  constexpr std::string_view op = "QueryCellFaultRecord";
  // Refused before any request is sent, as there would be no index to ask for.
  if (indexes.empty()) return std::unexpected(Wrapped(op, Error("未选择召唤数据idx")));
  // The indexes travel as one comma-separated value: 3, 5 and 8 become "3,5,8".
  httpClient::Values form{{"deviceId", {sn}},
                          {"index", {fmt::format("{}", fmt::join(indexes, ","))}},
                          {"callType", {std::to_string(deviceType)}},
                          {"triggerType", {"2"}},
                          {"lang", {Lang()}}};
  auto res =
      VorraHttpPostUnmarshal<boost::json::value>(EnergyUrl("/hes-gateway/manage/callFaultRecording"), form);
  if (!res) return std::unexpected(Wrapped(op, res.error()));
  if (res->code != domain::kVorraCodeOk) return std::unexpected(QueryFailed(op, res->code, res->message));
  // Success rests on the code alone; the result's content is not looked at.
  return {};
}

Result<std::vector<dto::FaultRecordInfo>> QueryFaultRecordCallRecordList() {
  // Asks for the first page of 50 requests, with no device among the parameters, so the caller has
  // to pick out its own.
  httpClient::Values params{{"pageSize", {"50"}}, {"pageNum", {"1"}}, {"lang", {Lang()}}};
  return ListOf<dto::FaultRecordInfo>("QueryFaultRecordCallRecordList",
                                      VorraHttpGetUnmarshal<std::vector<dto::FaultRecordInfo>>(
                                          EnergyUrl("/hes-gateway/manage/lstFaultWaveCall"), params));
}

Result<std::vector<dto::FaultRecordSubInfo>> QueryFaultRecordSubList(int64_t faultId) {
  httpClient::Values params{{"faultId", {std::to_string(faultId)}},
                            {"pageSize", {std::to_string(REQ_PAGE_SIZE)}},
                            {"pageNum", {"1"}},
                            {"lang", {Lang()}}};
  return ListOf<dto::FaultRecordSubInfo>("QueryFaultRecordSubList",
                                         VorraHttpGetUnmarshal<std::vector<dto::FaultRecordSubInfo>>(
                                             EnergyUrl("/hes-gateway/manage/lstSubFaultWave"), params));
}

Result<std::pair<std::string, std::string>> QueryDownloadFaultRecordData(int64_t faultId, int64_t id) {
  httpClient::Values params{
      {"faultId", {std::to_string(faultId)}}, {"id", {std::to_string(id)}}, {"lang", {Lang()}}};
  auto res = VorraHttpGet(EnergyUrl("/hes-gateway/manage/exportSubFaultWave"), params);
  if (!res) return std::unexpected(res.error());
  // Kept when the header is absent or names no file. The search for "filename=" comes first
  // because FileNameOfDisposition would return an empty text there and overwrite this default.
  std::string name = "download.xls";
  if (auto disposition = res->Header.Get("Content-Disposition");
      disposition && disposition->find("filename=") != std::string::npos)
    name = FileNameOfDisposition(*disposition);
  return std::pair{std::move(name), std::move(res->Body)};
}

}  // namespace vorra_pro
