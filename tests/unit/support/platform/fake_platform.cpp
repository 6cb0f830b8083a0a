/*
 * Runs a Python HTTPS server as a child process and steers it from the tests. The constructor
 * starts the child and reads one JSON line from its standard output, which gives the host and CA
 * file that later calls depend on. Script, Dataset, Configure and the other operations all go
 * through Control, which sends one request to a /__control/ path and parses the JSON answer. The
 * free functions at the end read headers and parameters out of the recorded requests that Requests
 * returns.
 */
#include "support/platform/fake_platform.hpp"

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <strings.h>

extern char** environ;

namespace testfake {
namespace {

std::string ScriptPath() {
  return (std::filesystem::path(VT_SOURCE_DIR) / "tests" / "fakes" / "platform" / "server.py").string();
}

// Reads byte by byte so that it stops right at the newline. End of file or a read error also ends
// the line, so a child that exits without printing yields an empty string.
std::string ReadLine(int fd) {
  std::string line;
  char c = 0;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// libcurl may call this several times for one answer, so it appends. Returning anything other than
// size * n would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

FakePlatform::FakePlatform() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/vt-fake-platform-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child must not keep its own copy of the write end, or closing toChild_ in the parent would
  // never give it end of file on standard input.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* python = std::getenv("VT_TEST_PYTHON");
  // An unset and an empty VT_TEST_PYTHON both fall back to python3, which posix_spawnp looks up in
  // PATH.
  std::string interpreter = python && *python ? python : "python3";
  std::string script = ScriptPath();
  // These pointers refer to the local strings and dir_, which have to stay unchanged until the
  // spawn call returns. The list ends with the null pointer that posix_spawnp requires.
  std::vector<char*> argv{interpreter.data(), script.data(), const_cast<char*>("--dir"), dir_.data(),
                          nullptr};
  int rc = posix_spawnp(&pid_, interpreter.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // With the parent's write end closed, ReadLine sees end of file if the child dies early instead
  // of blocking forever.
  close(out[1]);
  toChild_ = in[1];
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + interpreter);
  }
  std::string line = ReadLine(out[0]);
  close(out[0]);
  boost::system::error_code ec;
  auto hello = boost::json::parse(line, ec);
  // An empty or non-JSON line, such as from a script that failed at startup, ends here with the
  // received text in the message.
  if (ec || !hello.is_object()) throw std::runtime_error("fake platform did not start: " + line);
  host_ = std::string(hello.at("host").as_string());
  caFile_ = std::string(hello.at("ca").as_string());
}

FakePlatform::~FakePlatform() {
  // Closing the pipe gives the child end of file on its standard input. It then has about 5
  // seconds (50 polls of 100 ms) to exit before SIGKILL.
  if (toChild_ >= 0) close(toChild_);
  if (pid_ > 0) {
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // Once reaped, the process id may be reused by the system, so it is cleared to keep the
        // kill below from hitting another process.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Blocks until the killed child is reaped, so no zombie remains and the directory is removed
      // only after the process has ended.
      waitpid(pid_, nullptr, 0);
    }
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Transport failures throw here, and an answer that is not JSON throws from the parser. The HTTP
// status is not examined. With post false the request is a GET and body is not sent.
boost::json::value FakePlatform::Control(std::string_view op, const boost::json::value& body, bool post) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  std::string url = "https://" + host_ + "/__control/" + std::string(op);
  std::string payload = boost::json::serialize(body);
  std::string answer;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 10000L);
  if (post) {
    // libcurl keeps only the pointer, so payload must outlive curl_easy_perform.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer);
  if (CURLcode rc = curl_easy_perform(h.get()); rc != CURLE_OK)
    throw std::runtime_error(std::string("fake platform control failed: ") + curl_easy_strerror(rc));
  return boost::json::parse(answer);
}

void FakePlatform::Script(std::string_view method, std::string_view path, boost::json::array answers) {
  Control("script",
          boost::json::object{{"method", method}, {"path", path}, {"responses", std::move(answers)}});
}

void FakePlatform::Dataset(std::string_view path, boost::json::array records, boost::json::object filters,
                           std::string_view timeKey) {
  Control("dataset", boost::json::object{{"path", path},
                                         {"records", std::move(records)},
                                         {"filters", std::move(filters)},
                                         {"timeKey", timeKey}});
}

void FakePlatform::Configure(boost::json::object settings) {
  Control("config", settings);
}
void FakePlatform::ExpireTokens() {
  Control("expire", boost::json::object{});
}
void FakePlatform::Reset() {
  Control("reset", boost::json::object{});
}

// The path has to match exactly; an empty one returns the whole record in the order the server
// gave it.
boost::json::array FakePlatform::Requests(std::string_view path) {
  boost::json::array all = Control("requests", nullptr, false).as_array();
  if (path.empty()) return all;
  boost::json::array out;
  for (auto& r : all)
    if (r.at("path").as_string() == path) out.push_back(r);
  return out;
}

// Headers are [name, value] pairs, so a repeated header gives several values in order. Names
// compare without regard to case: "x-id" finds "X-Id".
std::vector<std::string> HeaderValues(const boost::json::value& request, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : request.at("headers").as_array()) {
    const auto& pair = h.as_array();
    std::string key(pair[0].as_string());
    if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) out.emplace_back(pair[1].as_string());
  }
  return out;
}

namespace {
// Query parameters, then form fields.
const boost::json::array* FindParam(const boost::json::value& request, std::string_view name) {
  // The first match wins, so a name present in both places gives the query value. The returned
  // pointer refers into request and is valid only while that value lives unchanged.
  for (const char* where : {"params", "form"})
    for (const auto& p : request.at(where).as_array())
      if (p.as_array()[0].as_string() == name) return &p.as_array();
  return nullptr;
}
}  // namespace

bool HasParam(const boost::json::value& request, std::string_view name) {
  return FindParam(request, name) != nullptr;
}

// The marker lets a test tell a missing parameter from one sent with an empty value, which returns
// "".
std::string Param(const boost::json::value& request, std::string_view name) {
  const auto* p = FindParam(request, name);
  return p ? std::string((*p)[1].as_string()) : "<absent>";
}

}  // namespace testfake
