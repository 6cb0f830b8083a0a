#pragma once
// Internal to minio: an S3 client over libcurl. Path-style URLs; libcurl computes the SigV4 signature.
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.hpp"
#include "utils/minio/minio.hpp"

namespace minio {

// The endpoint setting: an optional http:// or https:// (any letter case) before host[:port].
struct Endpoint {
  bool secure = false;
  std::string hostPort;
};
Result<Endpoint> ParseEndpoint(std::string_view endpoint);

struct ClientOptions {
  Endpoint endpoint;
  std::string accessKey;
  std::string secretKey;
  std::string region = "us-east-1";
  std::string caFile;  // trusted CA bundle for TLS; the system's when empty
};

class S3Client {
 public:
  explicit S3Client(ClientOptions options);

  Result<std::vector<std::string>> ListBuckets() const;
  Result<bool> BucketExists(std::string_view bucket) const;
  Status MakeBucket(std::string_view bucket) const;
  // One PUT streaming exactly `size` bytes from `body`.
  Status PutObject(std::string_view bucket, std::string_view key, std::istream& body, int64_t size,
                   std::string_view contentType) const;
  Result<Object> GetObject(std::string_view bucket, std::string_view key) const;
  // Walks every page of ListObjectsV2; `pageSize` is the max-keys of each page.
  Result<std::vector<MinioFileObject>> ListObjects(std::string_view bucket, std::string_view prefix,
                                                   bool recursive, int pageSize = 1000) const;

  // URL of a bucket or object; `query` pairs must already be in byte order of their names.
  std::string Url(std::string_view bucket, std::string_view key,
                  const std::vector<std::pair<std::string, std::string>>& query = {}) const;
  const ClientOptions& options() const { return opts_; }

 private:
  Status put(std::string_view bucket, std::string_view key, std::istream& body, int64_t size,
             std::string_view contentType) const;

  ClientOptions opts_;
};

// An empty bucket or object name would address something else (the bucket list, the bucket itself), and
// so would an object name with a "." or ".." segment (a folder up, another bucket).
Status CheckBucketName(std::string_view bucket);
Status CheckObjectName(std::string_view key);

// S3's URI encoding: everything but A-Z a-z 0-9 - . _ ~ as %XX; "/" kept when `keepSlash`.
std::string UriEncode(std::string_view s, bool keepSlash);

}  // namespace minio
