/*
 * Rewrites a Redis list of JSON-encoded store entries as a whole and serves it in pages counted
 * from its tail. A page read takes the length, turns page and size into list indexes, fetches that
 * range and decodes it back to front; an error at one of these steps ends the read.
 */
#include "repositories/redis/auto_update.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "cache/redisx/redisx.hpp"

namespace redis {

Status RefreshAutoUpdateConfigFileInfo(const std::vector<minio::MinioFileObject>& listing) {
  const std::string key(kAutoUpdateConfigFileInfoKey);
  // A start past the stop empties the list, and Redis drops the key of an empty list. With an
  // empty listing this is the sole command, as RPUSH needs at least one value.
  std::vector<std::vector<std::string>> commands{{"LTRIM", key, "1", "0"}};
  if (!listing.empty()) {
    std::vector<std::string> push{"RPUSH", key};
    push.reserve(listing.size() + 2);
    for (const auto& o : listing) push.push_back(boost::json::serialize(boost::json::value_from(o)));
    commands.push_back(std::move(push));
  }
  return redisx::Transaction(commands);
}

Result<int64_t> GetAutoUpdateConfigFileInfoTotal() {
  return redisx::LLen(kAutoUpdateConfigFileInfoKey);
}

Result<PageRange> AutoUpdateConfigFilePageRange(uint64_t page, uint64_t size, int64_t length) {
  if (page == 0) return Fail("param page error(page = 0).");
  if (size == 0) return Fail("param size error(size = 0).");
  const auto tooLarge = [&] { return Fail(fmt::format("param page too large(page = {}).", page)); };
  // start = length - size * (page - 1) - 1, in signed 64 bits without overflow.
  int64_t skipped = 0;
  if (page > 1 &&
      (page - 1 > static_cast<uint64_t>(INT64_MAX) || size > static_cast<uint64_t>(INT64_MAX) ||
       __builtin_mul_overflow(static_cast<int64_t>(size), static_cast<int64_t>(page - 1), &skipped)))
    return tooLarge();
  const int64_t start = length - skipped - 1;  // length >= 0 and skipped >= 0: cannot overflow
  // With length 25 and size 10, page 3 skips 20 and starts at 4, while page 4 gives -6 and is
  // refused. An empty list refuses even page 1, since start is then -1.
  if (start < 0) return tooLarge();
  // stop = length - page * size, raised to 0; skipped < length here, so only the last `size` can overflow.
  int64_t stop = 0;
  // Compared unsigned, so a size beyond INT64_MAX leaves stop at 0 and the cast sees only sizes up
  // to start. Length 25, size 10: page 1 gives [15, 24], page 3 gives [0, 4].
  if (static_cast<uint64_t>(start) + 1 > size) stop = start + 1 - static_cast<int64_t>(size);
  return PageRange{stop, start};
}

Result<std::vector<minio::MinioFileObject>> GetAutoUpdateConfigFileInfoByPage(uint64_t page, uint64_t size) {
  auto length = GetAutoUpdateConfigFileInfoTotal();
  if (!length) return std::unexpected(length.error());
  auto range = AutoUpdateConfigFilePageRange(page, size, std::max<int64_t>(*length, 0));
  if (!range) return std::unexpected(range.error());
  auto items = redisx::LRange(kAutoUpdateConfigFileInfoKey, range->stop, range->start);
  if (!items) return std::unexpected(items.error());
  std::vector<minio::MinioFileObject> out;
  out.reserve(items->size());
  for (auto it = items->rbegin(); it != items->rend(); ++it) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(*it, ec);
    if (ec) return Fail("json: " + ec.message());
    // value_to throws where parse reports through ec; both become a "json: " error, and one bad
    // element fails the whole page.
    try {
      out.push_back(boost::json::value_to<minio::MinioFileObject>(v));
    } catch (const std::exception& e) {
      return Fail(std::string("json: ") + e.what());
    }
  }
  return out;
}

}  // namespace redis
