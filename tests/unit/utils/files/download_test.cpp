#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/archive_fixture.hpp"
#include "support/test_env.hpp"
#include "utils/files/files.hpp"

namespace {

namespace fs = std::filesystem;

// A loopback HTTP server that answers each of `answers` to one connection, in order. With `stall` it
// keeps each connection open after its answer until the client closes it.
class OneShotServer {
 public:
  explicit OneShotServer(std::vector<std::string> answers, bool stall = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("listen failed");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, stall, answers = std::move(answers)] {
      for (const std::string& answer : answers) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        requests_.push_back(request);
        (void)!::write(c, answer.data(), answer.size());
        while (stall && ::read(c, buf, sizeof buf) > 0) {
        }
        ::close(c);
      }
    });
  }
  ~OneShotServer() {
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::string> requests_;
};

std::string answer(const std::string& status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + body;
}

TEST(DownloadFile, WritesAnyAnswerBody) {
  testenv::TempDir dir;
  const std::string target = (dir.path() / "page.html").string();
  archivetest::spit(target, "old content that is longer than the new one");
  {
    OneShotServer server({answer("404 Not Found", "<h1>not here</h1>")});
    ASSERT_TRUE(files::DownloadFile(server.url("/missing"), target));
  }
  EXPECT_EQ(archivetest::slurp(target), "<h1>not here</h1>");

  OneShotServer server({answer("302 Found", "", "Location: /real\r\n"), answer("200 OK", "")});
  ASSERT_TRUE(files::DownloadFile(server.url("/moved"), target));
  EXPECT_EQ(archivetest::slurp(target), "") << "an empty body still makes the file";
}

TEST(DownloadFile, RequestFailureLeavesNoFile) {
  testenv::TempDir dir;
  const std::string target = (dir.path() / "never").string();
  // A port that was just free: nothing listens there.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  auto st = files::DownloadFile(url, target);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("Get \"" + url + "\": ")) << st.error().message;
  EXPECT_FALSE(fs::exists(target));

  // Only HTTP(S): a local file is not read, not even through a redirect.
  EXPECT_FALSE(files::DownloadFile("file:///etc/hostname", target));
  OneShotServer server({answer("302 Found", "", "Location: file:///etc/hostname\r\n")});
  EXPECT_FALSE(files::DownloadFile(server.url("/x"), target));
  EXPECT_FALSE(fs::exists(target));
}

// A server that stops sending in the middle of the body fails the download (it held the task worker
// for ever before); the stall limit is shortened here, the server's own is two minutes.
TEST(DownloadFile, StalledTransferFails) {
  testenv::TempDir dir;
  const std::string target = (dir.path() / "stalled").string();
  OneShotServer server({"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly the start"}, true);
  auto st =
      files::DownloadFile(server.url("/slow"), target,
                          {.connectTimeout = std::chrono::seconds(5), .stallTime = std::chrono::seconds(1)});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("Operation too slow"), std::string::npos) << st.error().message;
}

}  // namespace
