/*
 * Carries out one HTTP exchange with libcurl's easy interface and gathers the answer in a
 * Response. Perform makes a new handle for each call, turns the Request into curl options, and
 * blocks while OnHeader and OnBody fill the Response through the Collector. Afterwards it reads
 * status code and length from the handle and completes the status text. NormalizeUrl and
 * CanonicalHeaderKey prepare what goes into a Request; Perform itself takes URL and header names
 * as given.
 */
#include "utils/httpClient/transport.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "config/config.hpp"

namespace httpClient::detail {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_global_init has to run before other curl work and, in older libcurl releases, is not
// thread-safe; call_once covers threads that send their first requests together.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Tests point this at their own CA; production leaves it unset and trusts the system store.
std::string CaBundle() {
  // The configured value wins; the environment is asked only when that is empty.
  std::string path = config::Get("SSL_CERT_FILE");
  if (path.empty()) {
    if (const char* env = std::getenv("SSL_CERT_FILE")) path = env;
  }
  return path;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Only a fallback for status lines without a phrase; a code not listed gives "" and is then shown
// as the bare number.
std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

struct Collector {
  Response* response;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Collector*>(user)->response->Body.append(data, size * n);
  // curl takes any count other than the one it passed in as a failure and aborts the transfer.
  return size * n;
}

// Every status line (redirects, 100 Continue) starts a fresh header set; the last one is the answer's.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  Response& r = *static_cast<Collector*>(user)->response;
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    r.Header.Clear();
    auto sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives "404 Not Found". An HTTP/2 line such as "HTTP/2 200 " is
    // trimmed to "200", and Perform adds the phrase later.
    r.Status = sp == std::string_view::npos ? std::string() : std::string(Trim(line.substr(sp + 1)));
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    r.Header.Add(CanonicalHeaderKey(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  return size * n;
}

HeaderList BuildHeaders(const Request& request) {
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact; assigning that
    // null would lose and leak the list.
    if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way to send a header with an empty value; "Name:" would drop it.
    std::string line = name;
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    append(line);
  }
  append("Expect:");  // no 100-continue round trip
  return HeaderList(list);
}

// Most pointers set here are borrowed: the header list, the collector, errbuf and the request body
// must all outlive curl_easy_perform. curl copies string options such as the URL and the CA path,
// so `ca` may be a local.
void SetOptions(CURL* h, const Request& request, curl_slist* headers, Collector* collector, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its timeouts, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The first request may use plain http, but a redirect is followed only to https; one that leads
  // to http fails the transfer.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, collector);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, collector);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (std::string ca = CaBundle(); !ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets a body contain zero bytes, where curl would otherwise stop at the
    // first one.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
}

std::string MethodWord(const std::string& method) {
  return method == "POST" ? "Post" : "Get";
}

}  // namespace

// A letter is upper case at the start and after each "-", lower case elsewhere: "x-REQUEST-id"
// becomes "X-Request-Id".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

Result<std::string> NormalizeUrl(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  // unsigned char, so that bytes from 0x80 up do not turn negative and pass for control
  // characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f)
      return Fail(fmt::format("parse \"{}\": net/url: invalid control character in URL", url));
    if (c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  // parse_uri insists on a scheme, so "h/x" is an error.
  auto parsed = boost::urls::parse_uri(out);
  if (!parsed) return Fail(fmt::format("parse \"{}\": {}", url, parsed.error().message()));
  if (parsed->host().empty()) return Fail(fmt::format("parse \"{}\": missing host", url));
  return out;
}

Result<Response> Perform(const Request& request) {
  GlobalInit();
  EasyHandle handle(curl_easy_init());
  if (!handle)
    return Fail(fmt::format("{} \"{}\": cannot create a transfer", MethodWord(request.method), request.url));
  Response response;
  Collector collector{&response};
  // Zeroed so that an empty buffer shows that curl wrote no details; the general text for the
  // result code is used then.
  char errbuf[CURL_ERROR_SIZE] = {};
  HeaderList headers = BuildHeaders(request);
  SetOptions(handle.get(), request, headers.get(), &collector, errbuf);
  CURLcode rc = curl_easy_perform(handle.get());
  // Whatever part of the answer had already arrived is dropped. A 404 does not end up here: to
  // curl it is a completed transfer.
  if (rc != CURLE_OK) {
    std::string_view why = errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(rc);
    return Fail(fmt::format("{} \"{}\": {}", MethodWord(request.method), request.url, Trim(why)));
  }
  long code = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &code);
  curl_off_t length = -1;
  // curl reports -1 when the length is unknown, matching the default in Response.
  curl_easy_getinfo(handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  response.StatusCode = static_cast<int>(code);
  response.ContentLength = static_cast<int64_t>(length);
  // HTTP/2 status lines carry no reason phrase.
  if (response.Status.find(' ') == std::string::npos) {
    std::string_view reason = ReasonPhrase(response.StatusCode);
    response.Status = reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
  }
  return response;
}

}  // namespace httpClient::detail
