#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "utils/files/files.hpp"
#include "utils/files/fs_util.hpp"

namespace files {
namespace {

// The target is created on the first body bytes (or after an empty body), so a request that gets no
// answer leaves no file behind; a failed write stops the transfer.
struct Sink {
  const std::string& path;
  detail::UniqueFd file;  // not open until the first bytes arrive
  Status status;

  Status open() {
    if (file) return {};
    auto created = detail::createFile(path, false);
    if (!created) return std::unexpected(created.error());
    file = std::move(*created);
    return {};
  }

  static size_t write(char* data, size_t size, size_t count, void* self) {
    auto* sink = static_cast<Sink*>(self);
    const size_t n = size * count;
    if (auto st = sink->open(); !st) return sink->status = st, 0;
    if (auto st = detail::writeAll(sink->file.get(), data, n, sink->path); !st) return sink->status = st, 0;
    return n;
  }
};

}  // namespace

Status DownloadFile(const std::string& url, const std::string& target, const DownloadLimits& limits) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("curl: init failed");
  Sink sink{target, {}, {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  // The URL comes from outside: only HTTP(S), for the request and for every redirect (no file:// and co.).
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // A peer that stops sending fails the download instead of holding its caller for ever.
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connectTimeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stallTime.count()));
  curl_easy_setopt(curl.get(), CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Sink::write);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0')
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca);

  const CURLcode rc = curl_easy_perform(curl.get());
  if (!sink.status) return sink.status;
  if (rc != CURLE_OK) {
    const char* why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // Before any answer arrived the request failed; after it the body copy did.
    if (!sink.file) return Fail(fmt::format("Get \"{}\": {}", url, why));
    return Fail(why);
  }
  if (auto st = sink.open(); !st) return st;
  return sink.file.close(target);
}

}  // namespace files
