// The object-store client against a real S3 server.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <spanstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/logger.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "utils/minio/minio.hpp"
#include "utils/minio/s3_client.hpp"

namespace {

using Capture = testenv::LogCapture;

// Process id and random number keep runs that share one server apart. The tag has to be lower
// case, since S3 bucket names allow no capitals.
std::string UniqueBucket(std::string_view tag) {
  return "vt-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::random_device{}());
}

// Test data that can be rebuilt from its length alone. Byte i is (i*31 + i/7) modulo 256: 218 at i
// = 7, 249 at 8, 24 at 9. The i/7 term keeps the pattern from repeating every 256 bytes, so a
// block of that size that is lost or doubled changes the comparison.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 7) & 0xff);
  return s;
}

// Counts the sockets of the whole process from /proc/self/fd, where the link of a socket reads
// like "socket:[1234]". The number means something only next to another count.
int OpenSockets() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be gone before its link is read; this overload then gives an empty path,
    // which is not counted, instead of throwing.
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Reads with a buffer of chunk bytes, which must be above 0, until Read() reports 0 for the end of
// the object. A read may fill less than the buffer, so just the first *n bytes are kept. On an
// error the part read so far is dropped.
Result<std::string> ReadAll(minio::Object& obj, std::size_t chunk) {
  std::string out, buf(chunk, '\0');
  for (;;) {
    auto n = obj.Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Offers two ways to the store: the free functions of minio, which work on the client set up by
// InitClient(), and client_, a separate client for calls that name their bucket. InitClient()
// changes shared state, so a test of this fixture that calls it with another configuration has to
// go back to cfg_ afterwards.
class MinioStore : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_ENV(endpoint, "VT_TEST_MINIO_ENDPOINT");
    cfg_.MinIoEndpoint = endpoint;
    cfg_.MinioAccessKey = testenv::Get("VT_TEST_MINIO_ACCESS_KEY");
    cfg_.MinioSecretKey = testenv::Get("VT_TEST_MINIO_SECRET_KEY");
    // SetUp() runs before each test, but the bucket name and the initialisation are static: the
    // first test sets up the bucket and later ones in the process use it again.
    static const std::string bucket = UniqueBucket("minio");
    cfg_.MinioBucketName = bucket;
    static std::once_flag once;
    std::call_once(once, [&] { ASSERT_TRUE(minio::InitClient(cfg_)); });
    client_ =
        std::make_unique<minio::S3Client>(minio::ClientOptions{.endpoint = *minio::ParseEndpoint(endpoint),
                                                               .accessKey = cfg_.MinioAccessKey,
                                                               .secretKey = cfg_.MinioSecretKey});
  }

  config::Config cfg_;
  std::unique_ptr<minio::S3Client> client_;
};

TEST_F(MinioStore, StartCreatesTheBucketThenUsesIt) {
  auto sink = std::make_shared<Capture>();
  logger::Stderr().SetSink(sink);
  config::Config cfg = cfg_;
  cfg.MinioBucketName = UniqueBucket("init");
  ASSERT_TRUE(minio::InitClient(cfg));
  ASSERT_TRUE(minio::InitClient(cfg));
  logger::Stderr().SetSink(nullptr);
  const std::string out = sink->Text();
  // One capture holds the text of both starts; the order of the two lines shows that the first
  // call created the bucket and the second found it.
  const auto created = out.find("✅ Created bucket: " + cfg.MinioBucketName + "\n");
  const auto reused = out.find("✅ Using existing bucket: " + cfg.MinioBucketName + "\n");
  ASSERT_NE(created, std::string::npos) << out;
  ASSERT_NE(reused, std::string::npos) << out;
  EXPECT_LT(created, reused);
  // the second start lists the bucket made by the first, one name per line after "Exists Bucket:"
  const auto second = out.find("Exists Bucket:\n", created);
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(out.find(" " + cfg.MinioBucketName + "\n", second), std::string::npos);
  EXPECT_TRUE(client_->BucketExists(cfg.MinioBucketName).value_or(false));
  ASSERT_TRUE(minio::InitClient(cfg_));  // back to the suite's bucket
}

TEST(MinioStart, FailuresReturnTheTextAndTheCause) {
  VT_REQUIRE_ENV(endpoint, "VT_TEST_MINIO_ENDPOINT");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string secret = testenv::Get("VT_TEST_MINIO_SECRET_KEY");
  struct Case {
    std::string endpoint, secret, message;
  };
  // The cases fail at different depths: a wrong secret is rejected by the server, port 1 gives no
  // connection, and an endpoint with a path fails before a client exists. The first two therefore
  // report the listing, the third the set-up.
  for (const Case& c : {Case{endpoint, secret + "x", "❌ List Buckets failed: .*signature.*"},
                        Case{"127.0.0.1:1", secret, "❌ List Buckets failed: .*"},
                        Case{"host/with/path", secret, "❌ Failed to init MinIO client: .+"}}) {
    config::Config bad{.MinIoEndpoint = c.endpoint,
                       .MinioAccessKey = testenv::Get("VT_TEST_MINIO_ACCESS_KEY"),
                       .MinioSecretKey = c.secret,
                       .MinioBucketName = "vt-never-created"};
    auto sink = std::make_shared<Capture>();
    logger::Stderr().SetSink(sink);
    auto s = minio::InitClient(bad);
    logger::Stderr().SetSink(nullptr);
    ASSERT_FALSE(s) << c.endpoint;
    EXPECT_THAT(s.error().message, ::testing::MatchesRegex(c.message)) << c.endpoint;
    EXPECT_EQ(sink->Text().find("❌"), std::string::npos) << "the caller prints the failure, not the library";
  }
}

TEST_F(MinioStore, UploadFileAndReadItBack) {
  testenv::TempDir dir;
  const auto path = dir.path() / "report.xlsx";
  // 307207 bytes: not a multiple of the 1000-byte chunk and smaller than the 1 MiB one, so neither
  // buffer size fits the object exactly.
  const std::string data = Pattern(300 * 1024 + 7);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the upload opens it.
  std::ofstream(path, std::ios::binary) << data;

  auto logs = std::make_shared<Capture>();
  logger::Install({.sink = logs});
  const std::string name = "BatchDownloadData/SN 1/站点 report+1.xlsx";
  ASSERT_TRUE(minio::UploadFile(path.string(), name));
  logger::Install({});
  EXPECT_NE(logs->Text().find("✅ Uploaded " + name + " (" + std::to_string(data.size()) + " bytes)"),
            std::string::npos)
      << logs->Text();

  for (std::size_t chunk : {1000u, 1u << 20}) {
    auto obj = minio::GetObject(name);
    ASSERT_TRUE(obj);
    auto info = obj->Stat();
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->Size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(info->ContentType, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    auto body = ReadAll(*obj, chunk);
    ASSERT_TRUE(body) << body.error().message;
    // Compared as a bool so that a mismatch does not print 300 KB of binary data.
    EXPECT_TRUE(*body == data) << "chunk " << chunk;
  }
  auto missingFile = minio::UploadFile((dir.path() / "none.txt").string(), "x");
  EXPECT_FALSE(missingFile);
}

TEST_F(MinioStore, UploadFromReaderTakesExactlySizeBytes) {
  const std::string data = "0123456789abcdef";
  std::istringstream longer(data);
  // The stream holds 16 bytes and 10 are asked for, so the object ends at "9" and the stream stays
  // at position 10.
  ASSERT_TRUE(minio::UploadFromReader(longer, 10, "reader/ten.bin", "application/x-test"));
  auto obj = minio::GetObject("reader/ten.bin");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->Stat().value().ContentType, "application/x-test");
  EXPECT_EQ(ReadAll(*obj, 4).value_or("?"), "0123456789");
  EXPECT_EQ(longer.tellg(), 10);  // nothing read beyond the size

  std::istringstream shorter(data);
  // Here the size promises 84 bytes more than the stream has. The upload fails, names both
  // numbers, and leaves no object behind.
  auto cut = minio::UploadFromReader(shorter, 100, "reader/short.bin", "application/x-test");
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message.find("16 of 100"), std::string::npos) << cut.error().message;
  auto absent = minio::GetObject("reader/short.bin");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->Stat());

  std::istringstream none;
  ASSERT_TRUE(minio::UploadFromReader(none, 0, "reader/empty.bin", "text/plain"));
  auto empty = minio::GetObject("reader/empty.bin");
  ASSERT_TRUE(empty);
  EXPECT_EQ(ReadAll(*empty, 16).value_or("?"), "");
}

TEST_F(MinioStore, MissingObjectFailsOnFirstRead) {
  auto obj = minio::GetObject("does/not/exist.txt");
  ASSERT_TRUE(obj) << "the error belongs to the first read";
  char buf[64];
  auto n = obj->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is("NoSuchKey")) << n.error().message;
  EXPECT_FALSE(obj->Read(buf));  // and stays failed

  // an empty name would address the bucket itself: refused before any request
  auto unnamed = minio::GetObject("");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message, "Object name cannot be empty");
  std::istringstream body("x");
  EXPECT_FALSE(minio::UploadFromReader(body, 1, "", "text/plain"));
  EXPECT_FALSE(minio::ListFilesObjectFromBucket("", "", true));

  // A bucket that does not exist fails as late as a missing object, but with its own code.
  auto other = minio::GetObjectFromBucket(UniqueBucket("none"), "x");
  ASSERT_TRUE(other);
  auto st = other->Stat();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is("NoSuchBucket")) << st.error().message;
}

TEST_F(MinioStore, AbandonedDownloadReleasesItsConnection) {
  // 8 MiB against reads of at most 64 KiB: each download in the loop is dropped with nearly all of
  // it outstanding.
  const std::string data = Pattern(8 << 20);
  std::ispanstream in(data);
  ASSERT_TRUE(minio::UploadFromReader(in, static_cast<int64_t>(data.size()), "big/eight.bin",
                                      "application/octet-stream"));
  // Taken after the upload, so that sockets already open for other reasons are part of the
  // baseline.
  const int baseline = OpenSockets();
  for (int i = 0; i < 20; ++i) {
    // obj goes out of scope at the end of each round and its connection must go with it, or the
    // count after the loop would be above the baseline.
    auto obj = minio::GetObject("big/eight.bin");
    ASSERT_TRUE(obj);
    char buf[64 * 1024];
    auto n = obj->Read(buf);
    ASSERT_TRUE(n) << n.error().message;
    ASSERT_GT(*n, 0u);
    EXPECT_EQ(std::string_view(buf, *n), std::string_view(data).substr(0, *n));
    EXPECT_GT(OpenSockets(), baseline);
  }
  EXPECT_EQ(OpenSockets(), baseline);
  // and the store still serves the object whole
  auto obj = minio::GetObject("big/eight.bin");
  ASSERT_TRUE(obj);
  auto all = ReadAll(*obj, 100 * 1000);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_TRUE(*all == data);
}

TEST_F(MinioStore, ListingWalksEveryPage) {
  const std::string bucket = UniqueBucket("list");
  ASSERT_TRUE(client_->MakeBucket(bucket));
  std::vector<std::string> names;
  // The 11 names are built in byte order, the order in which S3 lists keys, so this list doubles
  // as the expected result.
  for (int i = 0; i < 7; ++i) names.push_back("cfg/file" + std::to_string(i) + ".xlsx");
  names.insert(names.end(), {"cfg/sub/a.txt", "cfg/sub/b.txt", "cfg/zz/c.txt", "other/d.txt"});
  for (const auto& n : names) {
    // Each object's content is its own name, which makes its size known: 14 for "cfg/file0.xlsx".
    std::istringstream body(n);
    ASSERT_TRUE(client_->PutObject(bucket, n, body, static_cast<int64_t>(n.size()), "text/plain"));
  }
  auto keys = [](const std::vector<minio::MinioFileObject>& v) {
    std::vector<std::string> out;
    for (const auto& o : v) out.push_back(o.Key);
    return out;
  };

  // Pages of 3 spread the 11 keys over four requests (3 + 3 + 3 + 2).
  auto all = client_->ListObjects(bucket, "", true, 3);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(keys(*all), names);
  const auto& first = all->front();
  EXPECT_EQ(first.Size, static_cast<int64_t>(names[0].size()));
  EXPECT_EQ(first.ETag.size(), 32u);
  EXPECT_LT(std::chrono::system_clock::now() - first.LastModified, std::chrono::minutes(5));

  // Without recursion, keys with a further "/" after the prefix are folded into one entry for
  // their directory: both files below "cfg/sub/" give a single "cfg/sub/". That leaves 7 files and
  // 2 directories over several pages of 2, and "other/d.txt" falls outside the prefix.
  auto level = client_->ListObjects(bucket, "cfg/", false, 2);
  ASSERT_TRUE(level) << level.error().message;
  std::vector<std::string> expected(names.begin(), names.begin() + 7);
  expected.insert(expected.end(), {"cfg/sub/", "cfg/zz/"});
  auto got = keys(*level);
  // The order between files and directories is not part of what is checked, so the names are
  // sorted first.
  std::ranges::sort(got);
  EXPECT_EQ(got, expected);

  auto byModule = minio::ListFilesObjectFromBucket(bucket, "cfg/sub/", true);
  ASSERT_TRUE(byModule);
  EXPECT_EQ(keys(*byModule), (std::vector<std::string>{"cfg/sub/a.txt", "cfg/sub/b.txt"}));
  // A prefix without matches is an empty success, unlike the missing bucket below.
  auto none = minio::ListFilesObjectFromBucket(bucket, "nothing/", true);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto noBucket = minio::ListFilesObjectFromBucket(UniqueBucket("none"), "", true);
  ASSERT_FALSE(noBucket);
  EXPECT_TRUE(noBucket.error().Is("NoSuchBucket"));
}

}  // namespace

namespace {

// Needs an HTTPS port of the same S3 server (VT_TEST_MINIO_TLS_ENDPOINT, host:port) whose certificate
// SSL_CERT_FILE trusts; skipped otherwise.
TEST(MinioTls, SchemeInCapitalsTalksTls) {
  const std::string hostPort = testenv::Get("VT_TEST_MINIO_TLS_ENDPOINT");
  if (hostPort.empty() || testenv::Get("SSL_CERT_FILE").empty()) GTEST_SKIP() << "no TLS endpoint configured";
  const config::Config cfg{.MinIoEndpoint = "HTTPS://" + hostPort,
                           .MinioAccessKey = testenv::Get("VT_TEST_MINIO_ACCESS_KEY"),
                           .MinioSecretKey = testenv::Get("VT_TEST_MINIO_SECRET_KEY"),
                           .MinioBucketName = UniqueBucket("tls")};
  minio::InitClient(cfg);
  std::istringstream body("over tls");
  ASSERT_TRUE(minio::UploadFromReader(body, 8, "tls/a.txt", "text/plain"));
  auto obj = minio::GetObject("tls/a.txt");
  ASSERT_TRUE(obj);
  EXPECT_EQ(ReadAll(*obj, 64).value_or("?"), "over tls");

  // plain HTTP to the TLS port does not get through
  config::Config plain = cfg;
  // Same port, other scheme. The endpoint itself is valid, so the failure comes from the first
  // request, the listing, and carries its text.
  plain.MinIoEndpoint = "http://" + hostPort;
  auto s = minio::InitClient(plain);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("❌ List Buckets failed: ")) << s.error().message;
}

}  // namespace
