/*
 * Picks the content type of an upload by looking its lower-cased extension up in a fixed table,
 * without asking the host.
 */
#include "utils/minio/content_type.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace minio {

std::string ContentTypeOf(const std::filesystem::path& file) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".css", "text/css; charset=utf-8"},   {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},                 {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},  {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},               {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".log", "text/plain; charset=utf-8"}, {".pdf", "application/pdf"},
      {".png", "image/png"},                 {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},         {".txt", "text/plain; charset=utf-8"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "text/xml; charset=utf-8"},   {".zip", "application/zip"},
  };
  std::string ext = file.extension().string();
  // The table's keys are lower case, so "Report.XLSX" is looked up as ".xlsx". The unsigned char
  // parameter matters: std::tolower is undefined for the negative values a plain char can hold.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  // Only the last extension counts: "a.tar.gz" looks up ".gz". A name without one gives an empty
  // string, which has no entry.
  const auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace minio
