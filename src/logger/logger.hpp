#pragma once
// The process logger: one structured logger (`Log`) with a printf-style view (`Sugar`), a plain line view
// (`Std`) whose lines become Info entries, and a plain standard-error line logger (`Stderr`) whose lines
// start with the local date and time ("2006/01/02 15:04:05 ").
//
// Two forms, chosen once by Init: production (JSON, Warn and above, sampled) and development (console text,
// Debug and above). Before Init the loggers write in the development form, so tools and tests may log.
//
//   logger::Log().Error("database init failed.", {logger::Err(err)});
//   logger::Sugar().Errorf("failed to connect to PostgreSQL: {}", err.message);
//   logger::Sugar().Infoln("MongoDB connected:", uri);
//   logger::Std().Println("worker started");
//   logger::Stderr().Println("Exists Bucket:");
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "domain/error.hpp"

namespace logger {

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// A typed key-value field of a log entry.
struct Field {
  struct Null {};
  std::string key;
  std::variant<Null, std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds> value;
};

inline Field String(std::string_view key, std::string_view v) {
  return {std::string(key), std::string(v)};
}
inline Field Int(std::string_view key, int64_t v) {
  return {std::string(key), v};
}
inline Field Uint(std::string_view key, uint64_t v) {
  return {std::string(key), v};
}
inline Field Float(std::string_view key, double v) {
  return {std::string(key), v};
}
inline Field Bool(std::string_view key, bool v) {
  return {std::string(key), v};
}
inline Field Duration(std::string_view key, std::chrono::nanoseconds v) {
  return {std::string(key), v};
}
inline Field Null(std::string_view key) {
  return {std::string(key), Field::Null{}};
}
// The error under the key "err".
inline Field Err(const Error& e) {
  return {"err", e.message};
}
inline Field NamedError(std::string_view key, const Error& e) {
  return {std::string(key), e.message};
}

// Where log entries go; tests capture them.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view entry) = 0;
  virtual void Flush() {}
};

struct Options {
  bool production = false;
  std::shared_ptr<Sink> sink;  // standard error when null
  // Sampling of the production form: per level and message, the first `sampleInitial` entries of each
  // second are written, then every `sampleThereafter`-th.
  int sampleInitial = 100;
  int sampleThereafter = 100;
};

class Core;

class Logger {
 public:
  explicit Logger(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  void Debug(std::string_view msg, const std::vector<Field>& fields = {},
             std::source_location loc = std::source_location::current()) const {
    Write(Level::Debug, msg, fields, loc);
  }
  void Info(std::string_view msg, const std::vector<Field>& fields = {},
            std::source_location loc = std::source_location::current()) const {
    Write(Level::Info, msg, fields, loc);
  }
  void Warn(std::string_view msg, const std::vector<Field>& fields = {},
            std::source_location loc = std::source_location::current()) const {
    Write(Level::Warn, msg, fields, loc);
  }
  void Error(std::string_view msg, const std::vector<Field>& fields = {},
             std::source_location loc = std::source_location::current()) const {
    Write(Level::Error, msg, fields, loc);
  }
  // Logs, flushes and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg, const std::vector<Field>& fields = {},
                          std::source_location loc = std::source_location::current()) const;

  bool Enabled(Level level) const;
  void Write(Level level, std::string_view msg, const std::vector<Field>& fields, std::source_location loc,
             int extraSkip = 0) const;
  void Sync() const;

 private:
  std::shared_ptr<Core> core_;
};

// A format string checked at compile time, together with the caller's location.
template <typename... Args>
struct FormatAt {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <typename S>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
};

class SugaredLogger {
 public:
  explicit SugaredLogger(Logger base) : base_(std::move(base)) {}

#define VT_SUGAR_LEVEL(Name, Lvl)                                                                         \
  template <typename... Args>                                                                             \
  void Name##f(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {                         \
    if (base_.Enabled(Lvl)) base_.Write(Lvl, fmt::format(f.fmt, std::forward<Args>(args)...), {}, f.loc); \
  }                                                                                                       \
  template <typename... Args>                                                                             \
  void Name##ln(Args&&... args) const {                                                                   \
    if (base_.Enabled(Lvl))                                                                               \
      base_.Write(Lvl, JoinBlank(std::forward<Args>(args)...), {}, std::source_location::current());      \
  }
  VT_SUGAR_LEVEL(Debug, Level::Debug)
  VT_SUGAR_LEVEL(Info, Level::Info)
  VT_SUGAR_LEVEL(Warn, Level::Warn)
  VT_SUGAR_LEVEL(Error, Level::Error)
#undef VT_SUGAR_LEVEL

  template <typename... Args>
  [[noreturn]] void Fatalf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    base_.Fatal(fmt::format(f.fmt, std::forward<Args>(args)...), {}, f.loc);
  }

  const Logger& Desugar() const { return base_; }

 private:
  template <typename... Args>
  static std::string JoinBlank(Args&&... args) {
    std::string out;
    ((out += (out.empty() ? "" : " "), out += fmt::format("{}", std::forward<Args>(args))), ...);
    return out;
  }
  Logger base_;
};

// Plain line logger; every line becomes one Info entry of `Log`.
class LineLogger {
 public:
  explicit LineLogger(Logger base) : base_(std::move(base)) {}
  void Println(std::string_view line) const;
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    Println(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  Logger base_;
};

// Plain standard-error line logger: "YYYY/MM/DD hh:mm:ss " (local time) and the line.
class StderrLogger {
 public:
  void Println(std::string_view line) const;
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    Println(fmt::format(f, std::forward<Args>(args)...));
  }
  // Prints the line and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view line) const;
  // Tests redirect the output; null restores standard error.
  void SetSink(std::shared_ptr<Sink> sink);
};

// Standard output as it is: the progress lines of the background work, each written whole and flushed
// at once (lines of several threads do not mix), or kept by the thread's HoldOutput while one is alive.
class StdoutPrinter {
 public:
  void Print(std::string_view text) const;    // as it is
  void Println(std::string_view line) const;  // and a newline
};

// Output held back on one thread: while a HoldOutput guard is alive there, the entries of these loggers
// (and lines a caller hands to Add) are kept in order instead of written; Release writes them out together.
// Work done side by side on several threads can so print as if it had run one piece after another.
class HeldOutput {
 public:
  void Add(std::shared_ptr<Sink> sink, std::string text);
  // Writes what is held, in order, and empties the holder.
  void Release();

 private:
  std::vector<std::pair<std::shared_ptr<Sink>, std::string>> items_;
};

// Holds the calling thread's output in `held` until the guard ends; the previous holder is then back.
class HoldOutput {
 public:
  explicit HoldOutput(HeldOutput& held);
  ~HoldOutput();
  HoldOutput(const HoldOutput&) = delete;
  HoldOutput& operator=(const HoldOutput&) = delete;

 private:
  HeldOutput* previous_;
};

// The holder of the calling thread, or null when its output is written at once.
HeldOutput* HeldHere();

// Builds the loggers for APP_ENV ("pro" selects the production form) and installs them.
Status Init(std::string_view appEnv);
// Installs loggers built with explicit options (tests).
void Install(const Options& options);

const Logger& Log();
const SugaredLogger& Sugar();
const LineLogger& Std();
StderrLogger& Stderr();
const StdoutPrinter& Stdout();

// Flushes the logger; called on every way out of the entry point.
void Sync();

}  // namespace logger
