// Listing entries in JSON, and the RFC 3339 times they carry.
#include <boost/json.hpp>

#include "utils/minio/minio.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace minio {

// Microseconds reach this far back: year 1 is about 6.2e16 of them before 1970, well inside 64
// bits, while 64-bit nanoseconds would overflow.
Time ZeroTime() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::sys_days{std::chrono::year{1} / 1 / 1});
}

std::string FormatRFC3339(Time t) {
  return timeutil::FormatRFC3339(t);
}

// The callers in this module check for empty text themselves, as it means "no time" to them and
// not a bad one.
Result<Time> ParseRFC3339(std::string_view text) {
  auto t = timeutil::ParseRFC3339(text);
  if (!t) return std::unexpected(Error::Wrap("minio", t.error()));
  return t;
}

// Boost.JSON finds this overload through the argument's namespace. The list of name and value
// pairs becomes an object that has all twelve names even when a field is empty; Key is written as
// "name", which the reader below expects.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const MinioFileObject& o) {
  jv = {{"etag", o.ETag},
        {"name", o.Key},
        {"lastModified", FormatRFC3339(o.LastModified)},
        {"size", o.Size},
        {"contentType", o.ContentType},
        {"expires", FormatRFC3339(o.Expires)},
        {"checksumCRC32", o.ChecksumCRC32},
        {"checksumCRC32C", o.ChecksumCRC32C},
        {"checksumSHA1", o.ChecksumSHA1},
        {"checksumSHA256", o.ChecksumSHA256},
        {"checksumCRC64NVME", o.ChecksumCRC64NVME},
        {"checksumMode", o.ChecksumMode}};
}

MinioFileObject tag_invoke(boost::json::value_to_tag<MinioFileObject>, const boost::json::value& jv) {
  const auto& obj = jv.as_object();
  // A missing name and a value that is not a string both give "", so these fields cannot fail the
  // conversion.
  auto str = [&](std::string_view k) -> std::string {
    const auto* v = obj.if_contains(k);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  auto time = [&](std::string_view k) {
    const std::string text = str(k);
    auto t = ParseRFC3339(text);
    // Empty or missing text falls back to the zero time, but malformed text throws, because
    // value_to has no other way to report it from here.
    if (!text.empty() && !t) throw std::invalid_argument(t.error().message);
    return t.value_or(ZeroTime());
  };
  MinioFileObject o;
  o.ETag = str("etag");
  o.Key = str("name");
  o.LastModified = time("lastModified");
  // Stricter than the strings: a missing size stays 0, but one that is no exact 64-bit integer,
  // such as null or 1.5, throws.
  if (const auto* size = obj.if_contains("size")) o.Size = boost::json::value_to<int64_t>(*size);
  o.ContentType = str("contentType");
  o.Expires = time("expires");
  o.ChecksumCRC32 = str("checksumCRC32");
  o.ChecksumCRC32C = str("checksumCRC32C");
  o.ChecksumSHA1 = str("checksumSHA1");
  o.ChecksumSHA256 = str("checksumSHA256");
  o.ChecksumCRC64NVME = str("checksumCRC64NVME");
  o.ChecksumMode = str("checksumMode");
  return o;
}

}  // namespace minio
