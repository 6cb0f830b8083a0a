#pragma once
// Route table: middleware and routes in registration order. A request runs every layer that matches it,
// in order, for as long as each layer passes on with ctx.Next(); when the chain ends without a matching
// route the answer is 404 "Cannot <METHOD> <path>".
//
// Patterns: literal segments (compared without regard to letter case, a trailing "/" ignored), ":name"
// for one segment, "*" for the rest of the path. Middleware registered with Use matches its prefix and
// everything below it.
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"
#include "metrics/metrics.hpp"

namespace http {

// The non-empty "/"-separated pieces of a path.
std::vector<std::string_view> SplitPath(std::string_view path);

// Where a layer may run: handlers that block (stores, the platform) run on the handler pool; handlers that
// only compute may run on the I/O thread, which saves two thread hand-offs per request.
enum class RunOn { Pool, IoThread };

class Layer {
 public:
  Layer(std::optional<beast::http::verb> method, std::string pattern, bool prefix, Handler handler,
        RunOn runOn = RunOn::Pool);

  // Whether the layer matches the request; on a match `params` receives the path parameters.
  bool Match(beast::http::verb method, const std::vector<std::string_view>& segments,
             std::vector<std::pair<std::string, std::string>>* params = nullptr) const;
  bool IsRoute() const { return !prefix_; }
  // The method (none: any) and the pattern as registered, segments joined with "/".
  const std::optional<beast::http::verb>& Method() const { return method_; }
  bool Blocking() const { return runOn_ == RunOn::Pool; }
  const Handler& handler() const { return handler_; }
  const std::string& Pattern() const { return pattern_; }
  // The request figures of this route for the request's method; looked up once per method, then cached.
  metrics::RequestStats& Stats(beast::http::verb method) const;

 private:
  std::optional<beast::http::verb> method_;
  std::string pattern_;
  std::vector<std::string> segments_;
  bool wildcard_;
  mutable std::array<std::atomic<metrics::RequestStats*>, 8> stats_{};
  bool prefix_;
  Handler handler_;
  RunOn runOn_;
};

class App;

class Group {
 public:
  Group(App& app, std::string prefix) : app_(app), prefix_(std::move(prefix)) {}
  Group& Use(Handler h);
  Group& Get(std::string_view path, Handler h, RunOn runOn = RunOn::Pool);
  Group& Post(std::string_view path, Handler h);
  Group& Put(std::string_view path, Handler h);
  Group& Delete(std::string_view path, Handler h);
  Group& All(std::string_view path, Handler h);
  Group SubGroup(std::string_view prefix, Handler middleware = nullptr);

 private:
  App& app_;
  std::string prefix_;
};

class App {
 public:
  App& Use(Handler h, RunOn runOn = RunOn::Pool) { return Use("/", std::move(h), runOn); }
  App& Use(std::string_view prefix, Handler h, RunOn runOn = RunOn::Pool);
  App& Get(std::string_view path, Handler h, RunOn runOn);
  App& Get(std::string_view path, Handler h);
  App& Post(std::string_view path, Handler h);
  App& Put(std::string_view path, Handler h);
  App& Delete(std::string_view path, Handler h);
  App& All(std::string_view path, Handler h);
  App& Add(std::optional<beast::http::verb> method, std::string_view path, Handler h,
           RunOn runOn = RunOn::Pool);
  // A group under `prefix`; its middleware (if any) is registered now, in order with the other layers.
  http::Group Group(std::string_view prefix, Handler middleware = nullptr, RunOn runOn = RunOn::Pool);

  // Whether the chain for this request may block: true when a layer it would run, up to and including
  // the first matching route, runs on the handler pool.
  bool Blocking(beast::http::verb method, std::string_view path) const;
  bool Blocking(beast::http::verb method, const std::vector<std::string_view>& segments) const;

  // Runs the chain for the request; the error of a handler (or the not-found error) is returned.
  ::Status Handle(Context& ctx) const;

  // The routes (not the middleware) in registration order; for listings such as the API description's test.
  std::vector<std::shared_ptr<const Layer>> Routes() const;
  // Counts an answered request under the route it reached, or, when middleware answered first, the route
  // it would have reached; "unmatched" when there is none.
  void Observe(const Context& ctx, unsigned status, std::chrono::steady_clock::duration took) const;

 private:
  std::vector<std::shared_ptr<Layer>> layers_;
};

}  // namespace http
