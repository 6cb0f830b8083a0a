// Snapshot parse throughput on 64 MiB of valid records, beside a plain memcpy of the same bytes measured in
// the same run; the closing lines give parse speed as a share of memcpy speed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "function/SnapFile/parser.hpp"
#include "support/snap_builder.hpp"

namespace {

constexpr std::size_t kFileSize = 64U << 20;

// A record shaped like a busy site's snapshot: a few alarms and a couple of hundred variables, mostly
// numbers with some short strings.
snaptest::Bytes typicalRecord(uint32_t n) {
  snaptest::Record r;
  r.time = 1700000000 + n;
  r.tovaxSn = "TVX2023A01234567";
  r.cellixSn = "CLX2023B00000001,CLX2023B00000002,CLX2023B00000003,CLX2023B00000004";
  for (uint16_t i = 0; i < 5; ++i) r.alarms.push_back({static_cast<uint16_t>(100 + i), 2, 1, r.time - i});
  for (uint16_t i = 0; i < 180; ++i) {
    if (i % 3 == 0)
      r.xids.push_back(snaptest::U32(i, n * 7U + i));
    else if (i % 3 == 1)
      r.xids.push_back(snaptest::I32(i, -static_cast<int32_t>(i)));
    else
      r.xids.push_back(snaptest::F32(i, static_cast<float>(i) * 0.125F));
  }
  for (uint16_t i = 0; i < 20; ++i)
    r.xids.push_back(snaptest::Str(static_cast<uint16_t>(1000 + i), "V1.2.3-rc" + std::to_string(i)));
  return snaptest::Encode(r);
}

// 64 MiB of back-to-back records, wrapped like a device's ring buffer (the first record split at the end),
// so the rotation copy is part of every parse.
const snaptest::Bytes& fileImage() {
  static const snaptest::Bytes image = [] {
    snaptest::Bytes records;
    records.reserve(kFileSize + 8192);
    for (uint32_t n = 0; records.size() < kFileSize; ++n) {
      const auto rec = typicalRecord(n);
      if (records.size() + rec.size() > kFileSize) break;
      records.insert(records.end(), rec.begin(), rec.end());
    }
    return snaptest::Wrapped(records, 1000);
  }();
  return image;
}

const std::string& filePath() {
  static const std::string path = [] {
    const auto p = std::filesystem::temp_directory_path() / "vorra-snapfile-bench.bin";
    const auto& img = fileImage();
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    return p.string();
  }();
  return path;
}

void BM_Memcpy(benchmark::State& state) {
  const auto& src = fileImage();
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

template <bool FromFile>
void BM_Parse(benchmark::State& state) {
  const auto& img = fileImage();
  const std::string& path = filePath();
  std::size_t records = 0;
  for (auto _ : state) {
    auto parser = std::make_unique<SnapFile::ParserAlarmSnapshot>();
    parser->FilePath = path;
    parser->Progress = nullptr;
    const Status st = FromFile ? parser->ParserSnapFile() : parser->ParserSnapBytes(img);
    if (!st) state.SkipWithError(st.error().message.c_str());
    records = parser->SnapJson.size();
    state.PauseTiming();
    parser.reset();  // freeing the results is not parsing
    state.ResumeTiming();
  }
  state.counters["records"] = static_cast<double>(records);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.size()));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse<false>)->Name("BM_ParseBuffer")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse<true>)->Name("BM_ParseFile")->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps each benchmark's bytes per second: the median when the run was repeated
  // (--benchmark_repetitions=N, advisable on a shared machine), else the single run.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      const auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      const std::string name = r.run_name.function_name;
      if (median || !medians.contains(name)) rates[name] = it->second.value;
      if (median) medians.insert(name);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::set<std::string> medians;
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fileImage();
  filePath();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto memcpyRate = reporter.rates.find("BM_Memcpy");
  for (const char* name : {"BM_ParseBuffer", "BM_ParseFile"}) {
    const auto it = reporter.rates.find(name);
    if (it == reporter.rates.end() || memcpyRate == reporter.rates.end()) continue;
    std::printf("%-15s %6.2f GB/s   memcpy %6.2f GB/s   ratio %.3f\n", name, it->second / 1e9,
                memcpyRate->second / 1e9, it->second / memcpyRate->second);
  }
  std::filesystem::remove(filePath());
  benchmark::Shutdown();
  return 0;
}
