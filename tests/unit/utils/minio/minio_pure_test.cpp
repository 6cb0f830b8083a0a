// Parts of the object-store client that need no store: endpoints, encoding, times, JSON form, and a
// transfer stopped while a store that never answers keeps it waiting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stop_token>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "utils/minio/minio.hpp"
#include "utils/minio/s3_client.hpp"

namespace {

TEST(MinioEndpoint, SchemeSelectsTransportInAnyCase) {
  struct Case {
    const char* in;
    bool ok;
    bool secure;
    const char* hostPort;
  };
  for (const Case& c :
       {Case{"localhost:9198", true, false, "localhost:9198"},
        Case{"https://s3.example.com", true, true, "s3.example.com"},
        Case{"HTTPS://s3.example.com:9000", true, true, "s3.example.com:9000"},
        Case{"hTTpS://h:1", true, true, "h:1"}, Case{"HTTP://127.0.0.1:9198", true, false, "127.0.0.1:9198"},
        Case{"", false}, Case{"https://", false}, Case{"host/path", false}, Case{"host:port", false},
        Case{"host:70000", false}, Case{"ftp://host", false}}) {
    auto ep = minio::ParseEndpoint(c.in);
    ASSERT_EQ(ep.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(ep->secure, c.secure) << c.in;
    EXPECT_EQ(ep->hostPort, c.hostPort) << c.in;
  }
}

// A name that HTTP would resolve to another object (or another bucket), or that is not UTF-8 (the store
// would read it differently from the signed path), is refused before any request.
TEST(MinioObjectName, NamesThatWouldLeaveTheirPlaceAreRefused) {
  for (const char* bad : {"", ".", "..", "../b2/secret", "./x", "a/../../b2/x", "a/./b", "a/..",
                          "\xff\xfe.xlsx", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(minio::CheckObjectName(bad)) << bad;
  for (const char* good : {"a", "a/b.txt", "..a/b", "a../b", "a/.b", "a/b..", "a//b", "/a", "...",
                           "\xe5\x9b\xbe/\xc3\xa9.xlsx", "\xf0\x9f\x94\x8b"})
    EXPECT_TRUE(minio::CheckObjectName(good)) << good;
}

TEST(MinioUrl, KeysAreEncodedOnceAndQueryKeepsItsOrder) {
  minio::S3Client client({.endpoint = {.secure = true, .hostPort = "h:9"}});
  EXPECT_EQ(client.Url("b", "BatchDownloadData/SN 1/站点+x~y.html"),
            "https://h:9/b/BatchDownloadData/SN%201/%E7%AB%99%E7%82%B9%2Bx~y.html");
  EXPECT_EQ(client.Url("b", "", {{"delimiter", "/"}, {"prefix", "a b/"}}),
            "https://h:9/b?delimiter=%2F&prefix=a%20b%2F");
}

TEST(MinioTime, ZeroTimeAndErrors) {
  EXPECT_EQ(minio::FormatRFC3339(minio::ZeroTime()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(minio::ParseRFC3339("x").error().message, "minio: bad time \"x\"");
}

TEST(MinioFileObject, JsonKeysInOrderAndBack) {
  minio::MinioFileObject o{.ETag = "abc", .Key = "configFile/a.xlsx", .Size = 42};
  o.LastModified = *minio::ParseRFC3339("2024-05-01T12:00:00Z");
  const auto jv = boost::json::value_from(o);
  EXPECT_EQ(boost::json::serialize(jv),
            R"({"etag":"abc","name":"configFile/a.xlsx","lastModified":"2024-05-01T12:00:00Z","size":42,)"
            R"("contentType":"","expires":"0001-01-01T00:00:00Z","checksumCRC32":"","checksumCRC32C":"",)"
            R"("checksumSHA1":"","checksumSHA256":"","checksumCRC64NVME":"","checksumMode":""})");
  EXPECT_EQ(boost::json::value_to<minio::MinioFileObject>(jv), o);
}

// A store that takes connections (the kernel's backlog does) and never answers.
class SilentStore {
 public:
  SilentStore() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~SilentStore() { ::close(fd_); }
  SilentStore(const SilentStore&) = delete;
  SilentStore& operator=(const SilentStore&) = delete;
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port_ = 0;
};

// A stop request from another thread ends a transfer waiting for the store at once, not at the client's
// time-outs; every later call fails as well.
TEST(MinioObject, StopEndsAWaitForTheStore) {
  using namespace std::chrono_literals;
  SilentStore store;
  minio::S3Client client({.endpoint = {.hostPort = store.HostPort()}});
  auto obj = client.GetObject("bucket", "stalled.bin");
  ASSERT_TRUE(obj);
  std::stop_source stop;
  obj->StopOn(stop.get_token());
  auto stat = std::async(std::launch::async, [&] { return obj->Stat(); });
  EXPECT_EQ(stat.wait_for(300ms), std::future_status::timeout) << "the silent store answered";
  stop.request_stop();
  ASSERT_EQ(stat.wait_for(10s), std::future_status::ready);
  auto info = stat.get();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message, "minio: download cancelled");
  std::array<char, 16> buf{};
  auto n = obj->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "minio: download cancelled");
}

}  // namespace
