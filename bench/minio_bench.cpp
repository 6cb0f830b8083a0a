// Object-store client throughput beside the curl command line against the same S3 server, same run.
//
//   build/bench/minio_bench [size in MiB, default 1024] [rounds, default 2] [read size in KiB, default 64]
//
// with VT_TEST_MINIO_ENDPOINT, VT_TEST_MINIO_ACCESS_KEY and VT_TEST_MINIO_SECRET_KEY naming the server.
//
// Prints, for upload and download, the best throughput of each side, the client/curl throughput ratio of
// the best and of the median runs (the machine may be shared), CPU time per GiB of each side and the
// client's peak resident memory growth during a transfer (VmHWM after it, reset before it, minus VmRSS
// before it).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "utils/minio/minio.hpp"
#include "utils/minio/s3_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The field name must include its colon, as the number is parsed from right behind it: "VmRSS:
// 5120 kB" gives 5120, because stol skips the blanks and stops at the unit. Returns -1 if no line
// matches.
long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// Resets VmHWM to the current RSS so each transfer's peak is its own.
void ResetPeak() {
  // The temporary stream is flushed and closed at the end of this statement, so the reset is done
  // before Measure reads its starting RSS.
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Run {
  double seconds = 0;
  double cpuSeconds = 0;  // user + system, of this process or of the curl child
  long peakGrowthKiB = 0;
};

// Adds up this process and its children. A child counts only once it has been waited for, which
// RunCurl does before it returns, so the difference of two calls includes a finished curl.
double CpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage ru{};
    ::getrusage(who, &ru);
    for (const timeval& tv : {ru.ru_utime, ru.ru_stime})
      total += static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
  }
  return total;
}

// Runs one transfer between two sets of readings; f returns false on failure, which ends the whole
// program with code 1. The memory figure is always this process's own, so for a curl run it says
// nothing about curl, and Report prints it for the client only.
template <class F>
Run Measure(F&& f) {
  ResetPeak();
  const long before = StatusKiB("VmRSS:");
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  if (!f()) std::exit(1);
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpuSeconds = CpuSeconds() - cpu0;
  r.peakGrowthKiB = StatusKiB("VmHWM:") - before;
  return r;
}

// Waits for curl to end and accepts only exit code 0. If curl cannot be started, the child leaves
// with 127 and the run counts as failed.
bool RunCurl(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execvp("curl", argv.data());
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed (status %d)\n", status);
    return false;
  }
  return true;
}

// Writes pseudo-random data in blocks of 131,072 words of 8 bytes, or 1 MiB; the last write is cut
// to what is left. The fixed seed gives the same content in each run.
void MakeFile(const std::filesystem::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);
  std::mt19937_64 rng(42);
  for (std::size_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(bytes - done, block.size() * 8)));
  }
}

struct Summary {
  double best = 0, median = 0, cpuPerGiB = 0;
  long peakGrowthKiB = 0;
};

// Takes the runs by value because it sorts them, and needs at least one. The median is the element
// at size / 2, so with two runs it is the slower one. CPU time comes from the fastest run, but the
// memory peak is the largest of them all.
Summary Summarise(std::vector<Run> runs, std::size_t bytes) {
  std::ranges::sort(runs, {}, &Run::seconds);
  Summary s;
  s.best = runs.front().seconds;
  s.median = runs[runs.size() / 2].seconds;
  // Scales to one GiB: 0.5 s of CPU for 512 MiB is reported as 1.0.
  s.cpuPerGiB = runs.front().cpuSeconds * static_cast<double>(1u << 30) / static_cast<double>(bytes);
  for (const Run& r : runs) s.peakGrowthKiB = std::max(s.peakGrowthKiB, r.peakGrowthKiB);
  return s;
}

// The ratios divide curl's time by the client's, so above 1 the client is faster: 2.0 s against
// 1.6 s gives 1.25.
void Report(const char* what, const std::vector<Run>& clientRuns, const std::vector<Run>& curlRuns,
            std::size_t bytes) {
  const double mib = static_cast<double>(bytes) / (1 << 20);
  const Summary client = Summarise(clientRuns, bytes), curl = Summarise(curlRuns, bytes);
  std::printf(
      "%-8s best: client %6.1f MiB/s, curl %6.1f MiB/s, ratio %.2f | median: ratio %.2f | CPU s/GiB: client "
      "%.2f, "
      "curl %.2f | client peak RSS growth %.1f MiB\n",
      what, mib / client.best, mib / curl.best, curl.best / client.best, curl.median / client.median,
      client.cpuPerGiB, curl.cpuPerGiB, static_cast<double>(client.peakGrowthKiB) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 2;
  const std::size_t readKiB = argc > 3 ? std::stoul(argv[3]) : 64;  // the consumer's read size
  const std::string endpoint = Env("VT_TEST_MINIO_ENDPOINT");
  const std::string access = Env("VT_TEST_MINIO_ACCESS_KEY");
  const std::string secret = Env("VT_TEST_MINIO_SECRET_KEY");
  if (endpoint.empty()) {
    std::fprintf(stderr, "set VT_TEST_MINIO_ENDPOINT, VT_TEST_MINIO_ACCESS_KEY, VT_TEST_MINIO_SECRET_KEY\n");
    return 2;
  }
  auto ep = minio::ParseEndpoint(endpoint);
  if (!ep) return 2;
  const minio::S3Client client({.endpoint = *ep, .accessKey = access, .secretKey = secret});
  // The process id keeps the buckets and folders of runs going on at the same time apart.
  const std::string bucket = "vt-bench-" + std::to_string(::getpid());
  if (auto st = client.MakeBucket(bucket); !st) {
    std::fprintf(stderr, "make bucket: %s\n", st.error().message.c_str());
    return 1;
  }

  const auto dir = std::filesystem::temp_directory_path() / ("vt-minio-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "payload.bin";
  const std::size_t bytes = mib << 20;
  MakeFile(file, bytes);

  // With -f an HTTP error gives a non-zero exit code, which is all RunCurl looks at; without it a
  // refused request would be timed as a success.
  const std::vector<std::string> curlBase = {
      "curl", "-sS", "-f", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user", access + ":" + secret};
  auto curlArgs = [&](std::initializer_list<std::string> extra) {
    std::vector<std::string> a = curlBase;
    a.insert(a.end(), extra);
    return a;
  };
  const std::string curlUrl = client.Url(bucket, "curl.bin");

  std::vector<Run> up, curlUp, down, curlDown;
  auto keep = [](std::vector<Run>& runs, const Run& r) { runs.push_back(r); };
  for (int round = 0; round < rounds; ++round) {
    // Each side uploads the same file under its own key, so neither overwrites the other's object.
    // These runs warm nothing in the client, but they do read the file first.
    keep(curlUp, Measure([&] { return RunCurl(curlArgs({"-T", file.string(), curlUrl})); }));
    keep(up, Measure([&] {
           // Opened within the measured call, so reading the file from disk counts for the client
           // as it does for curl.
           std::ifstream in(file, std::ios::binary);
           auto st = client.PutObject(bucket, "client.bin", in, static_cast<int64_t>(bytes),
                                      "application/octet-stream");
           if (!st) std::fprintf(stderr, "upload: %s\n", st.error().message.c_str());
           return st.has_value();
         }));
    auto runClientDown = [&] {
      keep(down, Measure([&] {
             auto obj = client.GetObject(bucket, "client.bin");
             if (!obj) return false;
             // Allocated inside the measurement, so this buffer is part of the reported memory
             // growth.
             std::vector<char> buf(readKiB * 1024);
             std::size_t total = 0;
             for (;;) {
               auto n = obj->Read(buf);
               if (!n) {
                 std::fprintf(stderr, "download: %s\n", n.error().message.c_str());
                 return false;
               }
               // A read of zero bytes marks the end of the object. The total is then compared with
               // the uploaded size, so a short download fails.
               if (*n == 0) break;
               total += *n;
             }
             return total == bytes;
           }));
    };
    // both sides download the same object, the one the client uploaded, taking turns at going first
    auto runCurlDown = [&] {
      keep(curlDown, Measure([&] {
             return RunCurl(curlArgs({"-o", "/dev/null", client.Url(bucket, "client.bin")}));
           }));
    };
    // Even rounds start with the client and odd ones with curl, so an object already cached by the
    // server does not favour the same side each time.
    if (round % 2 == 0) {
      runClientDown();
      runCurlDown();
    } else {
      runCurlDown();
      runClientDown();
    }
  }
  std::printf("object %zu MiB, %d round(s), read size %zu KiB; ratio = curl time / client time\n", mib,
              rounds, readKiB);
  Report("upload", up, curlUp, bytes);
  Report("download", down, curlDown, bytes);

  // The objects go first because S3 refuses to delete a bucket that still holds any. The results
  // are ignored, as the figures are already printed.
  for (const char* key : {"curl.bin", "client.bin"})
    RunCurl(curlArgs({"-X", "DELETE", client.Url(bucket, key)}));
  RunCurl(curlArgs({"-X", "DELETE", client.Url(bucket, "")}));
  std::filesystem::remove_all(dir);
  return 0;
}
