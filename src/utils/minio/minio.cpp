// The module's client, set once at start-up, and the operations the rest of the server calls.
#include "utils/minio/minio.hpp"

#include <filesystem>
#include <fstream>
#include <memory>

#include "logger/logger.hpp"
#include "utils/mimetype/mimetype.hpp"
#include "utils/minio/s3_client.hpp"

namespace minio {

namespace {

struct State {
  S3Client client;
  std::string bucketName;
};

// Written by InitClient before any other thread starts; read-only afterwards.
std::unique_ptr<const State>& Module() {
  static std::unique_ptr<const State> s;
  return s;
}

// The dereference relies on Fatal not returning.
const State& Current() {
  const auto& s = Module();
  if (!s) logger::Stderr().Fatal("minio: client not initialized, call minio.InitClient() first");
  return *s;
}

// The common end of the upload functions; success is logged only once PutObject has reported it.
Status Upload(std::string_view bucket, std::istream& in, int64_t size, std::string_view objectName,
              std::string_view contentType) {
  if (auto st = Current().client.PutObject(bucket, objectName, in, size, contentType); !st) return st;
  logger::Sugar().Infof("✅ Uploaded {} ({} bytes)", objectName, size);
  return {};
}

}  // namespace

// Keeps two failures apart: the store's own error when it cannot be asked, and a fixed text when
// it answers that the bucket is not there.
Status Ping() {
  const State& s = Current();
  auto exists = s.client.BucketExists(s.bucketName);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return Fail("the default bucket is missing");
  return {};
}

Status InitClient(const config::Config& cfg) {
  const auto& log = logger::Stderr();
  // Each failure names its cause after the fixed text, so the operator sees why the store was refused.
  auto failed = [](std::string_view what, const Error& cause) {
    return Fail(std::string(what) + ": " + cause.message);
  };
  auto endpoint = ParseEndpoint(cfg.MinIoEndpoint);
  if (!endpoint) return failed("❌ Failed to init MinIO client", endpoint.error());
  // The state stays local until every check below has passed, so a failed start leaves Module() as
  // it was.
  auto state = std::make_unique<State>(State{S3Client(ClientOptions{.endpoint = *endpoint,
                                                                    .accessKey = cfg.MinioAccessKey,
                                                                    .secretKey = cfg.MinioSecretKey,
                                                                    .caFile = config::Get("SSL_CERT_FILE")}),
                                             cfg.MinioBucketName});
  // These refer into the heap object that state owns, so they are valid only while it lives.
  const S3Client& client = state->client;
  const std::string& bucket = state->bucketName;

  // The first request made with this client, so a wrong endpoint or refused credentials show up
  // here, before anything is created.
  auto buckets = client.ListBuckets();
  if (!buckets) return failed("❌ List Buckets failed", buckets.error());
  log.Println("Exists Bucket:");
  for (const auto& name : *buckets) log.Println(name);

  auto exists = client.BucketExists(bucket);
  if (!exists) return failed("❌ Bucket check failed: " + bucket, exists.error());
  if (*exists) {
    log.Println("✅ Using existing bucket: " + bucket);
  } else {
    if (auto made = client.MakeBucket(bucket); made) {
      log.Println("✅ Created bucket: " + bucket);
    } else if (auto again = client.BucketExists(bucket); again && *again) {
      // Instances started together race to create it: one wins, the others find it made.
      log.Println("✅ Using existing bucket: " + bucket);
    } else {
      // Reports why the creation failed, even when the second look at the bucket failed as well.
      return failed("❌ Failed to create bucket", made.error());
    }
  }
  // From here on Current() finds the client; the operations below must not be called earlier.
  Module() = std::move(state);
  return {};
}

Status UploadFile(std::string_view filePath, std::string_view objectName) {
  return UploadFileToBucket(Current().bucketName, filePath, objectName);
}

Status UploadFromReader(std::istream& reader, int64_t size, std::string_view objectName,
                        std::string_view contentType) {
  return Upload(Current().bucketName, reader, size, objectName, contentType);
}

Status UploadFileToBucket(std::string_view bucket, std::string_view filePath, std::string_view objectName) {
  const std::filesystem::path path(filePath);
  std::error_code ec;
  // The error_code overload returns a missing file as a Status instead of throwing. The size is
  // taken before the file is opened and is the number of bytes promised to the store, so a file
  // that shrinks in between fails the upload.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return Fail(std::string(filePath) + ": " + ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(std::string(filePath) + ": cannot open file");
  // Only the last part of the path decides the type: "/tmp/a.xlsx" is looked up as "a.xlsx".
  return Upload(bucket, in, static_cast<int64_t>(size), objectName,
                mimetype::GetContentType(path.filename().string()));
}

Result<Object> GetObject(std::string_view objectName) {
  return GetObjectFromBucket(Current().bucketName, objectName);
}

// Success means only that the names were accepted and a transfer was set up. Nothing has been sent
// yet, so a missing object shows at the first Read or Stat.
Result<Object> GetObjectFromBucket(std::string_view bucket, std::string_view objectName) {
  return Current().client.GetObject(bucket, objectName);
}

// Leaves the page size to the default of ListObjects; the caller gets the pages joined into one
// vector.
Result<std::vector<MinioFileObject>> ListFilesObjectFromBucket(std::string_view bucket,
                                                               std::string_view prefix, bool recursive) {
  return Current().client.ListObjects(bucket, prefix, recursive);
}

// Looks first, so the usual case of an existing bucket costs one request and no attempt to create
// it.
Status EnsureBucket(std::string_view bucket) {
  auto exists = Current().client.BucketExists(bucket);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return {};
  auto made = Current().client.MakeBucket(bucket);
  if (made) return {};
  // Another request may have created it in the meantime.
  auto again = Current().client.BucketExists(bucket);
  if (again && *again) return {};
  // The bucket is still not confirmed, so the error of the creation is returned, not that of the
  // second look.
  return made;
}

}  // namespace minio
