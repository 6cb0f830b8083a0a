#pragma once
// One HTTP exchange over libcurl, nothing else: no logging, no status test, no interceptor.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "domain/error.hpp"
#include "utils/httpClient/http_client.hpp"

namespace httpClient::detail {

struct Request {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names, in sending order
  std::string body;
  bool hasBody = false;
  std::chrono::milliseconds timeout{kDefaultTimeout};
};

// Sends the request and reads the whole answer. Errors are transport errors (connection, TLS, timeout).
Result<Response> Perform(const Request& request);

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

// Checks the URL as a request target; escapes what a browser would (spaces, bytes above 0x7f).
Result<std::string> NormalizeUrl(std::string_view url);

}  // namespace httpClient::detail
