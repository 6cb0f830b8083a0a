#pragma once
// A small blocking HTTP(S) client: one request per call, its own timeout for the whole exchange, custom
// headers (one name may carry several values), and a response interceptor that answers the platform's
// not-logged-in reply (JSON `code` 401) by logging in again through `reLogin` and repeating once.
//
// Outbound TLS trusts the CA bundle named by SSL_CERT_FILE when it is set, else the system's.
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/error.hpp"

namespace httpClient {

// Query or form values: name to its values. Names are encoded in byte order.
using Values = std::map<std::string, std::vector<std::string>>;

inline constexpr std::chrono::seconds kDefaultTimeout{5};

struct HttpClientOptions {
  std::optional<std::chrono::milliseconds> Timeout;         // absent: kDefaultTimeout
  std::vector<std::pair<std::string, std::string>> Header;  // every entry is sent, in order
  // Set for the login request itself: its answer never starts a re-login.
  bool SkipInterceptor = false;
};

// Response headers in arrival order; names compare case-insensitively.
class Headers {
 public:
  void Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  void Clear() { items_.clear(); }
  std::optional<std::string> Get(std::string_view name) const;  // the first value
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Response {
  std::string Status;  // status line text, such as "200 OK"
  int StatusCode = 0;
  Headers Header;
  std::string Body;            // the whole body, as bytes
  int64_t ContentLength = -1;  // as announced by the peer; -1 when it announced none
};

// A request body kind that is sent unchanged and without a content type.
struct ByteSource {
  std::shared_ptr<std::istream> stream;
};
using Bytes = std::vector<std::uint8_t>;

// Body of a POST: none, text, bytes, form values, an open byte source, or JSON.
using Body = std::variant<std::monostate, std::string, Bytes, Values, ByteSource, boost::json::value>;

struct PostBody {
  std::string data;
  std::string contentType;
};

// The single field that the interceptor reads from any JSON answer.
struct ResponseData {
  int64_t code = 0;
};

// Turns a body value into the bytes to send and their content type.
Result<PostBody> ToPostBody(const Body& body);

// URL query encoding: names in byte order, every value escaped, pairs joined by "&".
std::string EncodeValues(const Values& values);

// GET url + "?" + encoded parameters ("?" even without parameters).
Result<Response> HttpGet(const std::string& url, const Values& params,
                         const HttpClientOptions* options = nullptr);
Result<Response> HttpPost(const std::string& url, const Body& body,
                          const HttpClientOptions* options = nullptr);

// The re-login hook: returns a fresh session token. Installed once at start-up; until then it yields "".
inline std::function<std::string()> reLogin = [] { return std::string(); };

}  // namespace httpClient
