#pragma once
// Runs tests/fakes/platform/server.py as a child process and drives it through its control API.
// The interpreter is $VT_TEST_PYTHON, else "python3" from PATH (it needs the `cryptography` package).
#include <sys/types.h>

#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace testfake {

class FakePlatform {
 public:
  FakePlatform();   // starts the fake and waits for its address; throws when it cannot start
  ~FakePlatform();  // closes the child's input, so it stops; reaps it
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  const std::string& host() const { return host_; }  // "127.0.0.1:PORT"
  const std::string& caFile() const { return caFile_; }

  // Answers of METHOD path, in order; the last one repeats. See server.py for the answer keys.
  void Script(std::string_view method, std::string_view path, boost::json::array answers);
  // A listing answered newest first by `timeKey`, filtered by startTime/endTime and `filters`.
  void Dataset(std::string_view path, boost::json::array records, boost::json::object filters = {},
               std::string_view timeKey = "logTime");
  void Configure(boost::json::object settings);
  void ExpireTokens();
  void Reset();
  // Every request so far: {"method", "path", "query", "params": [[k, v]], "headers": [[k, v]], "body"}.
  boost::json::array Requests(std::string_view path = {});

 private:
  boost::json::value Control(std::string_view op, const boost::json::value& body, bool post = true);

  pid_t pid_ = -1;
  int toChild_ = -1;
  std::string dir_;
  std::string host_;
  std::string caFile_;
};

// Values of a header in a logged request, in arrival order.
std::vector<std::string> HeaderValues(const boost::json::value& request, std::string_view name);
// The first value of a query/form parameter in a logged request ("<absent>" when missing).
std::string Param(const boost::json::value& request, std::string_view name);
bool HasParam(const boost::json::value& request, std::string_view name);

}  // namespace testfake
