#pragma once
// The process's object-store client (S3 API, signature version 4, path-style addressing).
//
// InitClient connects at start-up and makes sure the default bucket exists; the operations below use
// that client. Uploads stream from their source and downloads stream to their consumer, so neither holds
// a whole object in memory.
//
//   if (auto s = minio::InitClient(cfg); !s) ...stop...
//   if (auto st = minio::UploadFile("/tmp/a.xlsx", "BatchDownloadData/SN1/a.xlsx"); !st) ...
//   auto obj = minio::GetObject("BatchDownloadData/SN1/a.xlsx");
//   while (auto n = obj->Read(buf)) { if (!n) ...error...; if (*n == 0) break; ... }
#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "config/config.hpp"
#include "domain/error.hpp"

namespace minio {

// Times of the store; the zero time (0001-01-01T00:00:00Z) stands for "none".
using Time = std::chrono::sys_time<std::chrono::microseconds>;
Time ZeroTime();
std::string FormatRFC3339(Time t);
Result<Time> ParseRFC3339(std::string_view text);

// One entry of a bucket listing, as the store reported it. A one-level listing also reports each
// sub-folder as an entry whose name ends with "/" and whose other fields are empty.
struct MinioFileObject {
  std::string ETag;
  std::string Key;
  Time LastModified = ZeroTime();
  int64_t Size = 0;
  std::string ContentType;
  Time Expires = ZeroTime();
  std::string ChecksumCRC32;
  std::string ChecksumCRC32C;
  std::string ChecksumSHA1;
  std::string ChecksumSHA256;
  std::string ChecksumCRC64NVME;
  std::string ChecksumMode;

  bool operator==(const MinioFileObject&) const = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const MinioFileObject& o);
MinioFileObject tag_invoke(boost::json::value_to_tag<MinioFileObject>, const boost::json::value& jv);

// What a download's response headers say about the object.
struct ObjectInfo {
  std::string Key;
  int64_t Size = -1;  // -1 when the store did not say
  std::string ETag;
  std::string ContentType;
  Time LastModified = ZeroTime();
};

// A download in progress. The body is fetched as it is read, with a small bounded buffer; a store error
// (a missing object, for one) is returned by the first Read or Stat. Dropping the handle before the end
// stops the transfer and closes its connection.
class Object {
 public:
  struct Transfer;
  explicit Object(std::unique_ptr<Transfer> t);
  Object(Object&&) noexcept;
  Object& operator=(Object&&) noexcept;
  ~Object();

  // Copies up to buf.size() bytes of the body into buf; 0 at the end of the object.
  Result<std::size_t> Read(std::span<char> buf);
  // Waits for the response headers.
  Result<ObjectInfo> Stat();
  // Ends the transfer once `stop` is requested, from any thread: a Read or Stat waiting for the store
  // returns at once with an error, and so does every later one.
  void StopOn(std::stop_token stop);

 private:
  std::unique_ptr<Transfer> t_;
};

// Start-up: connects, lists the buckets and creates the default bucket when it is missing. Prints its
// progress on the standard-error line logger; a failure is returned as its fixed text followed by ": " and
// the cause, and start-up then stops.
Status InitClient(const config::Config& cfg);

// Whether the default bucket answers (readiness checks).
Status Ping();

Status UploadFile(std::string_view filePath, std::string_view objectName);
// Uploads exactly `size` bytes read from `reader`; a reader that ends sooner fails the upload.
Status UploadFromReader(std::istream& reader, int64_t size, std::string_view objectName,
                        std::string_view contentType);
Result<Object> GetObject(std::string_view objectName);
Status UploadFileToBucket(std::string_view bucket, std::string_view filePath, std::string_view objectName);
Result<Object> GetObjectFromBucket(std::string_view bucket, std::string_view objectName);
// All objects whose names begin with `prefix`: every level when recursive, else one level below it.
Result<std::vector<MinioFileObject>> ListFilesObjectFromBucket(std::string_view bucket,
                                                               std::string_view prefix, bool recursive);

// Creates the bucket when it does not exist yet.
Status EnsureBucket(std::string_view bucket);

}  // namespace minio
