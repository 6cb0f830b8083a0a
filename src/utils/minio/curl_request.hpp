#pragma once
// Internal to minio: RAII libcurl handles and one signed request to the store.
#include <curl/curl.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "domain/error.hpp"
#include "utils/minio/s3_client.hpp"

namespace minio::detail {

struct EasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct MultiDeleter {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

// An easy handle set up for one signed request, with what it needs kept alive beside it.
struct Request {
  EasyPtr easy;
  SlistPtr headers;
  std::string url;
  std::string sigv4;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
};

// Method, URL, signature, credentials, time-outs and TLS trust; the caller adds body and callbacks.
Result<std::unique_ptr<Request>> NewRequest(const ClientOptions& opts, std::string_view method,
                                            std::string url,
                                            std::initializer_list<std::string_view> headers = {});

struct Response {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// Performs the request, collecting headers and (bounded) body. Store errors are not turned into errors here.
Result<Response> Perform(Request& req);

// The error of a failed transfer, with libcurl's detailed text when it has one.
Error TransferError(CURLcode code, const Request& req);
// The error the store answered: its <Message> and <Code> when the body is an S3 error document.
Error StoreError(long status, std::string_view body);

// Adds one "Name: value" line to `headers` (names in lower case).
void ParseHeaderLine(std::string_view line, std::map<std::string, std::string>& headers);

}  // namespace minio::detail
