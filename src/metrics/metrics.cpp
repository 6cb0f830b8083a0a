/*
 * Counts events in relaxed atomics and turns them into exposition text. Registration goes through
 * Registry, whose mutex guards the lists of families and request stats; the references it hands
 * out are then updated without that lock. Registry::Render walks the lists under the same mutex,
 * reads the atomics and appends header and sample lines. Histograms keep separate bucket counts
 * and add them up only when read. Store errors use counters registered once in the process's
 * registry.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include <fmt/format.h>

namespace metrics {

namespace {

// A failed exchange reloads cur with the value now stored, so each retry adds d to the latest
// value and no concurrent addition is lost.
void AddDouble(std::atomic<double>& a, double d) {
  double cur = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(cur, cur + d, std::memory_order_relaxed)) {
  }
}

// NaN and infinities are handled first because casting them to int64_t is undefined. Whole numbers
// below 1e15 fit that type and print as integers: 5.0 gives 5, while 0.25 stays 0.25.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

}  // namespace

void Gauge::Add(double d) {
  AddDouble(v_, d);
}

// The extra slot takes values above the last bound. The bounds must be ascending, since Observe
// searches them with lower_bound.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds.size() + 1)) {}

// lower_bound finds the first bound not less than v, so a value equal to a bound falls in that
// bound's bucket. With the default bounds 0.005 goes to index 1 and 11 to index 12, the +Inf slot.
void Histogram::Observe(double v) {
  // Non-cumulative counts here; Read adds them up, so an observation touches one bucket only.
  auto i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  AddDouble(sum_, v);
}

void Histogram::Observe(std::chrono::steady_clock::duration d) {
  // Seconds serve only to pick the bucket, as the bounds are in seconds; the sum takes whole
  // nanoseconds.
  const double seconds = std::chrono::duration<double>(d).count();
  auto i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
                      std::memory_order_relaxed);
}

// The loads are separate, so an Observe running meanwhile may show in the sum and not yet in the
// counts, or the reverse.
Histogram::Snapshot Histogram::Read() const {
  // Each observation went to one of the two sums, so together they give the total: 0.5 in sum_ and
  // 250000000 in sumNanos_ make 0.75.
  Snapshot s{bounds_,
             {},
             sum_.load(std::memory_order_relaxed) +
                 static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9};
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Bucket counts 2, 0, 3 become 2, 2, 5; the last is the number of observations.
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  return s;
}

std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void WriteHeader(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

namespace {

// extraValue is written unescaped, so it must hold no quote, backslash or line feed; the
// histogram's le values never do.
void WriteLabels(std::string& out, const Labels& labels, std::string_view extraName = {},
                 std::string_view extraValue = {}) {
  if (labels.empty() && extraName.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    fmt::format_to(std::back_inserter(out), "{}=\"{}\"", k, EscapeLabel(v));
  }
  if (!extraName.empty()) {
    if (!first) out += ',';
    fmt::format_to(std::back_inserter(out), "{}=\"{}\"", extraName, extraValue);
  }
  out += '}';
}

}  // namespace

void WriteSample(std::string& out, std::string_view name, const Labels& labels, double value) {
  out += name;
  WriteLabels(out, labels);
  out += ' ';
  out += FormatValue(value);
  out += '\n';
}

void WriteHistogram(std::string& out, std::string_view name, const Labels& labels, const Histogram& h) {
  // One snapshot serves all lines, so the +Inf bucket and _count agree even while observations go
  // on.
  auto s = h.Read();
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i <= s.bounds.size(); ++i) {
    out += bucket;
    WriteLabels(out, labels, "le", i < s.bounds.size() ? FormatValue(s.bounds[i]) : "+Inf");
    fmt::format_to(std::back_inserter(out), " {}\n", s.cumulative[i]);
  }
  WriteSample(out, std::string(name) + "_sum", labels, s.sum);
  WriteSample(out, std::string(name) + "_count", labels, static_cast<double>(s.cumulative.back()));
}

struct Registry::Entry {
  Labels labels;
  // Held by pointer so that the metric stays put when the entries vector grows and moves its
  // elements; callers keep references to it.
  std::variant<std::unique_ptr<Counter>, std::unique_ptr<Gauge>, std::unique_ptr<Histogram>> metric;
};

struct Registry::Family {
  std::string name;
  std::string help;
  std::string type;
  std::vector<Entry> entries;
};

// Defined here, where Family is complete, because destroying the unique_ptr elements of families_
// needs the full type.
Registry::Registry() = default;
Registry::~Registry() = default;

Registry& Registry::Get() {
  static Registry r;
  return r;
}

// The caller must hold mu_. The first registration of a name fixes its help and type; later values
// are ignored.
Registry::Family& Registry::family(const std::string& name, const std::string& help, std::string_view type) {
  for (auto& f : families_)
    if (f->name == name) return *f;
  families_.push_back(std::make_unique<Family>(Family{name, help, std::string(type), {}}));
  return *families_.back();
}

// The caller must hold mu_. Labels compare in order, so the same pairs in another order make a
// separate entry. The family's type decides which metric is created.
Registry::Entry& Registry::entry(Family& f, const Labels& labels) {
  for (auto& e : f.entries)
    if (e.labels == labels) return e;
  Entry e{labels, {}};
  if (f.type == "counter") {
    e.metric = std::make_unique<Counter>();
  } else if (f.type == "gauge") {
    e.metric = std::make_unique<Gauge>();
  } else {
    e.metric = std::make_unique<Histogram>();
  }
  f.entries.push_back(std::move(e));
  return f.entries.back();
}

// Asking for a name first registered as another kind makes std::get throw std::bad_variant_access,
// as the entry holds the family's kind.
Counter& Registry::NewCounter(const std::string& name, const std::string& help, const Labels& labels) {
  std::lock_guard lock(mu_);
  return *std::get<std::unique_ptr<Counter>>(entry(family(name, help, "counter"), labels).metric);
}

Gauge& Registry::NewGauge(const std::string& name, const std::string& help, const Labels& labels) {
  std::lock_guard lock(mu_);
  return *std::get<std::unique_ptr<Gauge>>(entry(family(name, help, "gauge"), labels).metric);
}

Histogram& Registry::NewHistogram(const std::string& name, const std::string& help, const Labels& labels) {
  std::lock_guard lock(mu_);
  return *std::get<std::unique_ptr<Histogram>>(entry(family(name, help, "histogram"), labels).metric);
}

void RequestStats::Observe(unsigned status, std::chrono::steady_clock::duration took) {
  // Statuses outside the defined range are counted as 500s rather than dropped.
  if (status < kFirstStatus || status > kLastStatus) status = 500;
  // Status 200 lands at index 100, and 599 at 499, the last.
  byStatus_[status - kFirstStatus].fetch_add(1, std::memory_order_relaxed);
  latency_.Observe(took);
}

// Fills two strings so that Registry::Render can keep the samples of each metric together under
// its header.
void RequestStats::Render(std::string& counts, std::string& latency) const {
  const std::string route = route_.empty() ? "unmatched" : route_;
  for (unsigned s = kFirstStatus; s <= kLastStatus; ++s) {
    uint64_t n = byStatus_[s - kFirstStatus].load(std::memory_order_relaxed);
    if (n == 0) continue;
    WriteSample(counts, "vorra_http_requests_total",
                {{"route", route}, {"method", method_}, {"status", std::to_string(s)}},
                static_cast<double>(n));
  }
  if (latency_.Read().cumulative.back() != 0)
    WriteHistogram(latency, "vorra_http_request_duration_seconds", {{"route", route}, {"method", method_}},
                   latency_);
}

RequestStats& Registry::Requests(std::string_view route, std::string_view method) {
  std::lock_guard lock(mu_);
  for (auto& r : requests_)
    if (r->Route() == route && r->Method() == method) return *r;
  requests_.push_back(std::make_unique<RequestStats>(std::string(route), std::string(method)));
  return *requests_.back();
}

void Registry::Render(std::string& out) const {
  // Holds off registrations and Requests calls for the whole rendering; updates through references
  // already handed out go on.
  std::lock_guard lock(mu_);
  std::string counts;
  std::string latency;
  for (const auto& r : requests_) r->Render(counts, latency);
  WriteHeader(out, "vorra_http_requests_total",
              "HTTP requests answered, by route pattern, method and status.", "counter");
  out += counts;
  WriteHeader(out, "vorra_http_request_duration_seconds",
              "Time from a request read to its answer written, by route pattern and method.", "histogram");
  out += latency;
  for (const auto& f : families_) {
    WriteHeader(out, f->name, f->help, f->type);
    for (const auto& e : f->entries) {
      if (const auto* c = std::get_if<std::unique_ptr<Counter>>(&e.metric)) {
        WriteSample(out, f->name, e.labels, static_cast<double>((*c)->Value()));
      } else if (const auto* g = std::get_if<std::unique_ptr<Gauge>>(&e.metric)) {
        WriteSample(out, f->name, e.labels, (*g)->Value());
      } else {
        WriteHistogram(out, f->name, e.labels, *std::get<std::unique_ptr<Histogram>>(e.metric));
      }
    }
  }
}

namespace {

constexpr std::array<std::string_view, 4> kStores{"redis", "mongodb", "postgresql", "s3"};

const std::array<Counter*, 4>& StoreErrorCounters() {
  // Initialised once, thread-safely, on first use; later calls take no registry lock.
  static const std::array<Counter*, 4> counters = [] {
    std::array<Counter*, 4> out{};
    for (size_t i = 0; i < kStores.size(); ++i)
      out[i] =
          &Registry::Get().NewCounter("vorra_store_errors_total", "Errors returned by the store clients.",
                                      {{"store", std::string(kStores[i])}});
    return out;
  }();
  return counters;
}

}  // namespace

void RegisterStoreErrors() {
  (void)StoreErrorCounters();
}

// A name that is not in kStores counts nothing. The counters share their indices with kStores.
void CountStoreError(std::string_view store) {
  const auto& counters = StoreErrorCounters();
  for (size_t i = 0; i < kStores.size(); ++i) {
    if (kStores[i] == store) {
      counters[i]->Inc();
      return;
    }
  }
}

}  // namespace metrics
