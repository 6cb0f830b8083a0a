#pragma once
// The process's metrics: counters, gauges and histograms kept in atomics, so that counting on a request's
// path costs a few relaxed increments and never a lock, and the text exposition format (0.0.4) that
// GET /metrics answers with.
//
//   static auto& done = metrics::Registry::Get().NewCounter("vorra_x_total", "What it counts.");
//   done.Inc();
//
// Metrics are created once (at start-up or on first use) and live as long as the process: the registry
// hands out references that stay valid, and a second registration of the same name (and labels) returns
// the first one.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double d);
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// Upper bounds in seconds of the latency histograms.
inline constexpr std::array<double, 12> kLatencyBuckets{0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                        0.25,  0.5,   1,    2.5,   5,    10};

class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds = kLatencyBuckets);
  void Observe(double v);
  // Durations add to an integer sum: one fetch_add instead of a compare-and-swap loop on a double.
  void Observe(std::chrono::steady_clock::duration d);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound, then +Inf
  std::atomic<double> sum_{0};
  std::atomic<int64_t> sumNanos_{0};
};

// Label pairs in the order they are written: {{"store", "redis"}}.
using Labels = std::vector<std::pair<std::string, std::string>>;

// Appends `name{labels} value\n` (and the HELP and TYPE lines via WriteHeader).
void WriteHeader(std::string& out, std::string_view name, std::string_view help, std::string_view type);
void WriteSample(std::string& out, std::string_view name, const Labels& labels, double value);
void WriteHistogram(std::string& out, std::string_view name, const Labels& labels, const Histogram& h);
// Escapes a label value as the format asks: backslash, double quote and line feed.
std::string EscapeLabel(std::string_view v);

// Requests of one route pattern and method: a count per status and a latency histogram. The status
// counts are a plain array so that counting a request needs no lookup.
class RequestStats {
 public:
  RequestStats(std::string route, std::string method)
      : route_(std::move(route)), method_(std::move(method)) {}
  void Observe(unsigned status, std::chrono::steady_clock::duration took);
  void Render(std::string& counts, std::string& latency) const;
  const std::string& Route() const { return route_; }
  const std::string& Method() const { return method_; }

 private:
  static constexpr unsigned kFirstStatus = 100;
  static constexpr unsigned kLastStatus = 599;
  std::string route_;
  std::string method_;
  std::array<std::atomic<uint64_t>, kLastStatus - kFirstStatus + 1> byStatus_{};
  Histogram latency_;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The process's registry.
  static Registry& Get();

  Counter& NewCounter(const std::string& name, const std::string& help, const Labels& labels = {});
  Gauge& NewGauge(const std::string& name, const std::string& help, const Labels& labels = {});
  Histogram& NewHistogram(const std::string& name, const std::string& help, const Labels& labels = {});

  // The request figures of a route pattern ("" for requests that matched no route) and method.
  RequestStats& Requests(std::string_view route, std::string_view method);

  // Every metric, grouped by name in the order the names were first registered.
  void Render(std::string& out) const;

 private:
  struct Entry;
  struct Family;
  Family& family(const std::string& name, const std::string& help, std::string_view type);
  Entry& entry(Family& f, const Labels& labels);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;
  std::vector<std::unique_ptr<RequestStats>> requests_;
};

// Errors that the clients of the stores return, by store: "redis", "mongodb", "postgresql", "s3". Counted
// where each client reports its failures, so every repository is covered without code of its own.
void CountStoreError(std::string_view store);
// Registers the four at zero, so that each shows from the first scrape.
void RegisterStoreErrors();

}  // namespace metrics
