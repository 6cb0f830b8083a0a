/*
 * Builds signed libcurl requests, runs them to their end and turns failures into errors.
 * NewRequest prepares the handle, the caller may add options of its own, and Perform attaches the
 * collecting callbacks and blocks until the answer is in. Perform reports a failed transfer
 * through TransferError, but hands back a Response for whatever HTTP status arrives; the caller
 * checks it and passes a bad one to StoreError. The Request must outlive the transfer, because
 * libcurl keeps pointers into it.
 */
#include "utils/minio/curl_request.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "metrics/metrics.hpp"

namespace minio::detail {

namespace {

// Error bodies and listings are small; anything larger is cut rather than held.
constexpr std::size_t kMaxBody = std::size_t{64} * 1024 * 1024;

// libcurl's global set-up has to be finished before the first handle is made; threads that arrive
// together wait here for the one that runs it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t CollectBody(char* p, size_t size, size_t n, void* ud) {
  auto* r = static_cast<Response*>(ud);
  const size_t len = size * n;
  // A count other than len makes libcurl fail the transfer with a write error, so Perform returns
  // an error and the partial body is dropped.
  if (r->body.size() + len > kMaxBody) return 0;  // aborts the transfer
  r->body.append(p, len);
  return len;
}

size_t CollectHeader(char* p, size_t size, size_t n, void* ud) {
  ParseHeaderLine(std::string_view(p, size * n), static_cast<Response*>(ud)->headers);
  return size * n;
}

// The result is a view into the caller's characters, so it must not outlive them.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

void ParseHeaderLine(std::string_view line, std::map<std::string, std::string>& headers) {
  if (line.starts_with("HTTP/")) {
    headers.clear();  // a new response (after "100 Continue", for one) starts over
    return;
  }
  // Splits at the first colon, so a value such as "Tue, 01 Jan 2030 10:00:00 GMT" stays whole. A
  // repeated name keeps its last value.
  const auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is dropped here.
  if (colon == std::string_view::npos) return;
  std::string name(Trim(line.substr(0, colon)));
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
  headers[name] = std::string(Trim(line.substr(colon + 1)));
}

Result<std::unique_ptr<Request>> NewRequest(const ClientOptions& opts, std::string_view method,
                                            std::string url,
                                            std::initializer_list<std::string_view> headers) {
  GlobalInit();
  auto req = std::make_unique<Request>();
  req->easy.reset(curl_easy_init());
  if (!req->easy) return Fail("minio: cannot create a transfer handle");
  req->url = std::move(url);
  // With region "us-east-1" this gives "aws:amz:us-east-1:s3", the form libcurl reads as
  // providers, region and service.
  req->sigv4 = "aws:amz:" + opts.region + ":s3";
  CURL* h = req->easy.get();
  curl_easy_setopt(h, CURLOPT_URL, req->url.c_str());
  // libcurl keeps this pointer instead of a copy. The Request sits on the heap, so the buffer
  // keeps its address when the unique_ptr is moved.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, req->errbuf.data());
  // Keeps libcurl from using signals for its time-outs, which does not work in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, req->sigv4.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, opts.accessKey.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, opts.secretKey.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled store fails the call instead of hanging it; a paused download is not counted as stalled.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Together with the limit above: a transfer slower than 1 byte per second for 120 seconds is
  // aborted.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!opts.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts.caFile.c_str());
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  } else if (method != "GET") {
    // The temporary string may go at once, since libcurl copies string options.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  curl_slist* list = nullptr;
  for (auto line : headers) {
    curl_slist* next = curl_slist_append(list, std::string(line).c_str());
    // A failed append leaves the old list intact and still ours, so it is freed before returning.
    if (next == nullptr) {
      curl_slist_free_all(list);
      return Fail("minio: out of memory");
    }
    list = next;
  }
  req->headers.reset(list);
  // Unlike strings, the list is not copied; req->headers keeps it alive for the transfer.
  if (list != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  return req;
}

Result<Response> Perform(Request& req) {
  Response resp;
  CURL* h = req.easy.get();
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  // The callbacks write into a local, so these options are set afresh on each call and are stale
  // once it returns.
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return std::unexpected(TransferError(rc, req));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

Error TransferError(CURLcode code, const Request& req) {
  metrics::CountStoreError("s3");
  // libcurl does not fill the buffer for every failure; the generic text for the code stands in
  // then.
  const std::string detail =
      req.errbuf[0] != '\0' ? std::string(req.errbuf.data()) : curl_easy_strerror(code);
  return Error(detail);
}

Error StoreError(long status, std::string_view body) {
  // A missing object or bucket is an answer the callers ask for, not a fault of the store.
  if (status != 404) metrics::CountStoreError("s3");
  pugi::xml_document doc;
  if (!body.empty() && doc.load_buffer(body.data(), body.size())) {
    const pugi::xml_node err = doc.child("Error");
    const std::string message = err.child_value("Message");
    // An answer without a body, as to a HEAD request, or without a message falls through to the
    // texts chosen by status.
    if (!message.empty()) return Error(message, err.child_value("Code"));
  }
  switch (status) {
    case 404:
      return Error("Not Found", "NotFound");
    case 403:
      return Error("Access Denied.", "AccessDenied");
    default:
      return Error("minio: unexpected HTTP status " + std::to_string(status));
  }
}

}  // namespace minio::detail
