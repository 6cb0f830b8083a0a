/*
 * Builds GET and POST requests, sends them through detail::Perform and judges the answer. HttpGet
 * and HttpPost check the URL, gather headers and timeout, and hand over to Send, which lets only
 * status 200 through. Unless the options skip it, a 200 answer then passes ResponseInterceptor,
 * which looks for a `code` of 401 in the JSON body and may repeat the request with a token from
 * reLogin. Failures on the way are logged here and returned as errors.
 */
#include "utils/httpClient/http_client.hpp"

#include <boost/json.hpp>

#include "logger/logger.hpp"
#include "utils/httpClient/transport.hpp"

namespace httpClient {
namespace {

using detail::Request;

// Must be spelled the way CanonicalHeaderKey writes it, since the interceptor compares names
// exactly with headers that went through that function.
constexpr std::string_view kTokenHeader = "Logintoken";

void AddOptionHeaders(Request& request, const HttpClientOptions* options) {
  if (options == nullptr) return;
  for (const auto& [name, value] : options->Header)
    request.headers.emplace_back(detail::CanonicalHeaderKey(name), value);
}

std::chrono::milliseconds TimeoutOf(const HttpClientOptions* options) {
  // A timeout of zero is passed on as it is, and libcurl takes zero as no limit.
  if (options != nullptr && options->Timeout) return *options->Timeout;
  return kDefaultTimeout;
}

// Decodes just `code`; a body that is not a JSON object (a file, for example) is an error here.
Result<ResponseData> DecodeResponseData(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return Fail("json: " + ec.message());
  ResponseData data;
  // A null body, a missing `code` and a null `code` all leave the default 0, which the interceptor
  // treats as nothing to do.
  if (v.is_null()) return data;
  if (!v.is_object())
    return Fail("json: cannot unmarshal " + std::string(boost::json::to_string(v.kind())) +
                " into ResponseData");
  const auto* code = v.as_object().if_contains("code");
  if (code == nullptr || code->is_null()) return data;
  try {
    // to_number takes any JSON number that fits exactly, so 401.0 is read as 401, while 401.5 or
    // the string "401" throws.
    data.code = code->to_number<int64_t>();
  } catch (const boost::system::system_error& e) {
    return Fail("json: cannot decode field code: " + e.code().message());
  }
  return data;
}

// A not-logged-in answer (code 401) is cured once: log in again and repeat with the new token.
Response ResponseInterceptor(const Request& request, Response response) {
  auto data = DecodeResponseData(response.Body);
  if (!data) {
    logger::Log().Warn("ResponseData 解析失败",
                       {logger::String("Status", response.Status), logger::String("body", response.Body),
                        logger::Err(data.error())});
    // Failing to decode is no failure of the request: a downloaded file reaches the caller
    // untouched.
    return response;
  }
  if (data->code != 401) return response;

  // The request is const and stays as it was; the copy keeps its URL, body and timeout, and only
  // the token changes.
  Request again = request;
  // An empty std::function would throw when called, hence the test.
  std::string token = reLogin ? reLogin() : std::string();
  bool replaced = false;
  for (auto& [name, value] : again.headers) {
    if (name == kTokenHeader) {
      value = token;
      replaced = true;
    }
  }
  if (!replaced) again.headers.emplace_back(kTokenHeader, token);
  // Perform and not Send, so the repeated answer is not intercepted again and a second 401 cannot
  // start a loop.
  auto retried = detail::Perform(again);
  if (!retried) {
    logger::Log().Warn("http retry 失败", {logger::Err(retried.error())});
    // The caller gets the first answer, with its 401, when the repeat finds no connection or times
    // out.
    return response;
  }
  return std::move(*retried);
}

Result<Response> Send(const Request& request, std::string_view failMessage, bool intercept) {
  auto response = detail::Perform(request);
  if (!response) {
    logger::Log().Error("Do Send failed.", {logger::Err(response.error())});
    return std::unexpected(response.error());
  }
  if (response->StatusCode == 200) {
    if (!intercept) return response;
    return ResponseInterceptor(request, std::move(*response));
  }
  logger::Log().Warn(failMessage,
                     {logger::String("Status", response->Status), logger::String("Body", response->Body)});
  return Fail(std::string(failMessage));
}

}  // namespace

Result<Response> HttpGet(const std::string& url, const Values& params, const HttpClientOptions* options) {
  std::string full = url + "?" + EncodeValues(params);
  logger::Log().Debug("HttpGet", {logger::String("url", full)});
  // The parameters are already escaped, and NormalizeUrl leaves "%" and "+" alone, so nothing is
  // escaped twice: "a b" arrives as "a+b".
  auto target = detail::NormalizeUrl(full);
  if (!target) {
    logger::Log().Error("NewRequest failed.", {logger::Err(target.error())});
    return std::unexpected(target.error());
  }
  Request request{.method = "GET", .url = std::move(*target), .timeout = TimeoutOf(options)};
  AddOptionHeaders(request, options);
  return Send(request, "[HttpGet] Response failed", options == nullptr || !options->SkipInterceptor);
}

Result<Response> HttpPost(const std::string& url, const Body& body, const HttpClientOptions* options) {
  // Converted before the URL is looked at, so a body that cannot be encoded fails without anything
  // being sent.
  auto post = ToPostBody(body);
  if (!post) {
    logger::Log().Error("to PostBody failed.", {logger::Err(post.error())});
    return std::unexpected(post.error());
  }
  logger::Log().Debug("HttpPost", {logger::String("url", url)});
  auto target = detail::NormalizeUrl(url);
  if (!target) {
    logger::Log().Error("NewRequest failed.", {logger::Err(target.error())});
    return std::unexpected(target.error());
  }
  Request request{.method = "POST",
                  .url = std::move(*target),
                  .body = std::move(post->data),
                  .hasBody = true,
                  .timeout = TimeoutOf(options)};
  request.headers.emplace_back("Content-Type", post->contentType);
  AddOptionHeaders(request, options);
  return Send(request, "[HttpPost] Response failed", options == nullptr || !options->SkipInterceptor);
}

}  // namespace httpClient
