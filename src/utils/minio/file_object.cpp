// Listing entries in JSON, and the RFC 3339 times they carry.
#include <boost/json.hpp>

#include <fmt/format.h>
#include <charconv>

#include "utils/minio/minio.hpp"

namespace minio {

namespace {

using std::chrono::microseconds;

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  const auto [end, ec] = std::from_chars(s.data() + pos, s.data() + pos + n, out);
  return ec == std::errc() && end == s.data() + pos + n;
}

bool Expect(std::string_view s, std::size_t pos, char c) {
  return pos < s.size() && s[pos] == c;
}

}  // namespace

Time ZeroTime() {
  return std::chrono::time_point_cast<microseconds>(std::chrono::sys_days{std::chrono::year{1} / 1 / 1});
}

std::string FormatRFC3339(Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{secs - days};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (auto frac = (t - secs).count(); frac != 0) {
    std::string digits = fmt::format("{:06d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

Result<Time> ParseRFC3339(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!(Digits(s, 0, 4, y) && Expect(s, 4, '-') && Digits(s, 5, 2, mo) && Expect(s, 7, '-') &&
        Digits(s, 8, 2, d) && (Expect(s, 10, 'T') || Expect(s, 10, 't')) && Digits(s, 11, 2, h) &&
        Expect(s, 13, ':') && Digits(s, 14, 2, mi) && Expect(s, 16, ':') && Digits(s, 17, 2, sec)))
    return Fail("minio: bad time \"" + std::string(s) + "\"");
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return Fail("minio: bad time \"" + std::string(s) + "\"");
  Time t = std::chrono::time_point_cast<microseconds>(std::chrono::sys_days{ymd}) + std::chrono::hours{h} +
           std::chrono::minutes{mi} + std::chrono::seconds{sec};
  std::size_t pos = 19;
  if (Expect(s, pos, '.')) {
    ++pos;
    int64_t micros = 0, scale = 100000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, scale /= 10)
      micros += (s[pos] - '0') * scale;
    t += microseconds{micros};
  }
  if (pos + 1 == s.size() && (s[pos] == 'Z' || s[pos] == 'z')) return t;
  int oh = 0, om = 0;
  if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && Digits(s, pos + 1, 2, oh) &&
      Expect(s, pos + 3, ':') && Digits(s, pos + 4, 2, om)) {
    const auto offset = std::chrono::hours{oh} + std::chrono::minutes{om};
    return s[pos] == '+' ? t - offset : t + offset;
  }
  return Fail("minio: bad time \"" + std::string(s) + "\"");
}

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
  auto str = [&](std::string_view k) -> std::string {
    const auto* v = obj.if_contains(k);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  auto time = [&](std::string_view k) {
    const std::string text = str(k);
    auto t = ParseRFC3339(text);
    if (!text.empty() && !t) throw std::invalid_argument(t.error().message);
    return t.value_or(ZeroTime());
  };
  MinioFileObject o;
  o.ETag = str("etag");
  o.Key = str("name");
  o.LastModified = time("lastModified");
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
