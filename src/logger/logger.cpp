/*
 * Filters, samples, encodes and routes log entries, and owns the process-wide set of loggers. An
 * entry passes the level check, then in production the sampler, and is encoded at once; the text
 * goes to the thread's held output if a guard is alive there, otherwise to the sink. Plain
 * standard-output and standard-error lines skip levels and encoding but respect the same guard.
 * The current set is read through an atomic pointer and replaced under the registry's mutex. Both
 * Fatal paths write held output before their own line, then end the process.
 */
#include "logger/logger.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "logger/encoding.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace logger {

namespace {

class StderrSink final : public Sink {
 public:
  void Write(std::string_view entry) override {
    // One write per entry keeps concurrent entries from interleaving.
    std::string_view rest = entry;
    while (!rest.empty()) {
      ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      // A failed write drops the rest of this entry without telling the caller; a short write goes
      // round the loop for the remaining bytes.
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
};

// "dir/file.cpp:12" from the full path of the source file.
std::string ShortCaller(const std::source_location& loc) {
  std::string_view path = loc.file_name();
  size_t last = path.rfind('/');
  // The last > 0 test keeps last - 1 from wrapping for a path like "/run.cpp". With fewer than two
  // slashes the path stays whole.
  if (last != std::string_view::npos && last > 0) {
    size_t prev = path.rfind('/', last - 1);
    if (prev != std::string_view::npos) path.remove_prefix(prev + 1);
  }
  return fmt::format("{}:{}", path, loc.line());
}

std::string Demangle(const char* symbol) {
  // backtrace_symbols gives "binary(mangled+0x12) [0xaddr]".
  std::string_view s = symbol;
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string_view::npos ? 0 : open);
  // A frame without a symbol name, as in "app(+0x12) [0x40]", has nothing to demangle and is
  // returned as it came.
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1)
    return std::string(s);
  std::string mangled(s.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : mangled;
}

std::string StackTrace(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // backtrace_symbols puts the array and its strings in one malloc block, so a single free
  // releases both. It returns null when memory runs out, and the loop then prints bare addresses.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = skip; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += symbols ? Demangle(symbols.get()[i]) : fmt::format("{}", frames[i]);
  }
  return out;
}

// Innermost holder of this thread; outer ones are reachable through each guard's previous_, so
// guards must end in reverse order and a holder must outlive its guard.
thread_local HeldOutput* heldHere = nullptr;

}  // namespace

void HeldOutput::Add(std::shared_ptr<Sink> sink, std::string text) {
  items_.emplace_back(std::move(sink), std::move(text));
}

void HeldOutput::Release() {
  // Writes straight to the sinks without consulting HeldHere, so a release under a live guard does
  // not hold the text again.
  for (auto& [sink, text] : items_) sink->Write(text);
  items_.clear();
}

HoldOutput::HoldOutput(HeldOutput& held) : previous_(heldHere) {
  heldHere = &held;
}

HoldOutput::~HoldOutput() {
  heldHere = previous_;
}

HeldOutput* HeldHere() {
  return heldHere;
}

namespace {

// The process is about to end: what this thread holds is written, and its last words go straight out.
void ReleaseHeldBeforeExit() {
  // Cleared first, so that the fatal line that follows reaches its sink instead of being held and
  // lost at _Exit.
  HeldOutput* held = std::exchange(heldHere, nullptr);
  if (held != nullptr) held->Release();
}

}  // namespace

class Core {
 public:
  explicit Core(const Options& o)
      : production_(o.production),
        min_(o.production ? Level::Warn : Level::Debug),
        sink_(o.sink ? o.sink : std::make_shared<StderrSink>()),
        first_(o.sampleInitial),
        thereafter_(o.sampleThereafter) {}

  bool Enabled(Level l) const { return l >= min_; }
  bool production() const { return production_; }

  void Write(Level level, std::string_view msg, const std::vector<Field>& fields, std::source_location loc,
             int extraSkip) {
    if (!Enabled(level)) return;
    if (production_ && !Sample(level, msg)) return;
    EntryView e{level, msg, fields, ShortCaller(loc), {}, std::chrono::system_clock::now()};
    // The 3 covers StackTrace, Core::Write and Logger::Write (or Logger::Fatal), so the trace is
    // meant to begin at their caller; another call layer between them needs a higher number.
    if (level >= Level::Error) e.stack = StackTrace(3 + extraSkip);
    std::string line = production_ ? EncodeJson(e) : EncodeConsole(e);
    if (HeldOutput* held = HeldHere()) {
      held->Add(sink_, std::move(line));
      return;
    }
    sink_->Write(line);
  }
  void Sync() { sink_->Flush(); }

 private:
  // Of the entries with the same level and message, the first `first_` of each second pass, then every
  // `thereafter_`-th.
  bool Sample(Level level, std::string_view msg) {
    int64_t second =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::lock_guard lock(sampleMu_);
    if (second != sampleSecond_) {
      // Dropping the counts each second starts a new window and keeps the map from growing with
      // every message ever logged.
      sampleSecond_ = second;
      counts_.clear();
    }
    std::string key = std::to_string(static_cast<int>(level)) + '\x1f' + std::string(msg);
    uint64_t n = ++counts_[key];
    if (n <= static_cast<uint64_t>(first_)) return true;
    // With 100 and 100, entries 1 to 100 pass, 101 to 199 are dropped, and 200 passes since (200 -
    // 100) % 100 is 0. A thereafter_ of 0 drops all later ones and never reaches the modulo.
    return thereafter_ > 0 && (n - static_cast<uint64_t>(first_)) % static_cast<uint64_t>(thereafter_) == 0;
  }

  const bool production_;
  const Level min_;
  std::shared_ptr<Sink> sink_;
  const int first_;
  const int thereafter_;
  std::mutex sampleMu_;
  int64_t sampleSecond_ = -1;
  std::unordered_map<std::string, uint64_t> counts_;
};

bool Logger::Enabled(Level level) const {
  return core_->Enabled(level);
}

void Logger::Write(Level level, std::string_view msg, const std::vector<Field>& fields,
                   std::source_location loc, int extraSkip) const {
  core_->Write(level, msg, fields, loc, extraSkip);
}

void Logger::Fatal(std::string_view msg, const std::vector<Field>& fields, std::source_location loc) const {
  ReleaseHeldBeforeExit();
  core_->Write(Level::Fatal, msg, fields, loc, 0);
  core_->Sync();
  std::fflush(nullptr);
  std::_Exit(1);  // other threads may still run: skip the destructors of statics
}

void Logger::Sync() const {
  core_->Sync();
}

namespace {

struct Loggers {
  explicit Loggers(const Options& o) : log(std::make_shared<Core>(o)), sugar(log), std(log) {}
  // Must stay the first member: sugar and std are built from it and share its Core, sampling
  // counts included.
  Logger log;
  SugaredLogger sugar;
  LineLogger std;
};

// mu guards the list, stderrSink and the stores to current. The list never moves its elements, so
// the pointer in current stays valid as sets are added.
struct Registry {
  std::mutex mu;
  // Replaced loggers stay alive: references handed out earlier must never dangle.
  std::list<Loggers> all;
  std::atomic<Loggers*> current{nullptr};
  std::shared_ptr<Sink> stderrSink;
};

Registry& registry() {
  static Registry r;
  return r;
}

Loggers& current() {
  Registry& r = registry();
  Loggers* l = r.current.load(std::memory_order_acquire);
  if (l != nullptr) return *l;
  std::lock_guard lock(r.mu);
  // Checked again under the lock, as another thread may have installed a set meanwhile. The
  // release store pairs with the acquire load above, so whoever sees the pointer sees a fully
  // built set.
  if (r.current.load() == nullptr) r.current.store(&r.all.emplace_back(Options{}), std::memory_order_release);
  return *r.current.load();
}

}  // namespace

void Install(const Options& options) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.current.store(&r.all.emplace_back(options), std::memory_order_release);
}

Status Init(std::string_view appEnv) {
  Options o;
  // Exact match: any other value, even "production", selects the development form.
  o.production = appEnv == "pro";
  Install(o);
  Stderr().Println(o.production ? "logger: production form (JSON, warn and above)"
                                : "logger: development form (console, debug and above)");
  return {};
}

const Logger& Log() {
  return current().log;
}
const SugaredLogger& Sugar() {
  return current().sugar;
}
const LineLogger& Std() {
  return current().std;
}

void LineLogger::Println(std::string_view line) const {
  // A trailing newline belongs to the line, not to the message.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // source_location is taken here, so these entries name this function's line as caller. The
  // production form drops them, as Info is below its minimum.
  if (base_.Enabled(Level::Info)) base_.Write(Level::Info, line, {}, std::source_location::current());
}

const StdoutPrinter& Stdout() {
  static const StdoutPrinter p;
  return p;
}

namespace {

class StdoutSink final : public Sink {
 public:
  void Write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
};

}  // namespace

void StdoutPrinter::Print(std::string_view text) const {
  static const auto out = std::make_shared<StdoutSink>();
  // Work that runs beside other work on a thread that holds its output prints when its turn comes.
  if (HeldOutput* held = HeldHere()) {
    held->Add(out, std::string(text));
    return;
  }
  out->Write(text);
}

void StdoutPrinter::Println(std::string_view line) const {
  std::string out;
  out.reserve(line.size() + 1);
  // Text and newline go out as one piece, so another thread's output cannot land between them.
  out.append(line).push_back('\n');
  Print(out);
}

StderrLogger& Stderr() {
  static StderrLogger l;
  return l;
}

void StderrLogger::SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(registry().mu);
  registry().stderrSink = std::move(sink);
}

void StderrLogger::Println(std::string_view line) const {
  // The line logger's prefix is local time, as a plain standard-error logger's always is.
  std::string out = timeutil::Format(
      "%Y/%m/%d %H:%M:%S ", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
      timeutil::Local());
  out += line;
  if (out.back() != '\n') out += '\n';
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(registry().mu);
    // The copy keeps the sink alive if SetSink replaces it, and lets the write run without holding
    // the registry's mutex.
    sink = registry().stderrSink;
  }
  if (!sink) {
    static const auto plain = std::make_shared<StderrSink>();
    sink = plain;
  }
  if (HeldOutput* held = HeldHere()) {
    held->Add(std::move(sink), std::move(out));
    return;
  }
  sink->Write(out);
}

void StderrLogger::Fatal(std::string_view line) const {
  ReleaseHeldBeforeExit();
  Println(line);
  // This is the free function, which flushes the structured logger's sink, not the one given to
  // SetSink.
  Sync();
  std::fflush(nullptr);
  std::_Exit(1);  // other threads may still run: skip the destructors of statics
}

void Sync() {
  current().log.Sync();
}

}  // namespace logger
