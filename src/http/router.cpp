/*
 * Keeps middleware and routes as one ordered list of layers and decides, segment by segment, which
 * of them a request reaches. The Group methods apply their prefix and end in App::Add or App::Use,
 * so the order of those calls is the order in which layers are tried. Matching, the blocking check
 * and the counting of answers read that list without a lock, so registration has to be finished
 * before requests are served.
 */
#include "http/router.hpp"

#include <algorithm>

namespace http {

// The returned views point into `path`, whose characters must outlive them. Empty pieces are
// dropped: "/a//b/" gives "a" and "b", while "/" and an empty path give no segments.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

namespace {

std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  for (std::string_view piece : SplitPath(path)) out.emplace_back(piece);
  return out;
}

// ASCII letters only, as routes are written; no locale lookup per character (this runs for every layer
// of every request).
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

std::string Join(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (!path.empty() && path.front() != '/') out += '/';
  out += path;
  // Exactly one slash ends up between the parts: "/api/" and "users" give "/api/users". Only "/"
  // or nothing joined with an empty path leaves `out` empty here.
  return out.empty() ? "/" : out;
}

}  // namespace

// Members are initialised in their declaration order: pattern_ must stay ahead of segments_, and
// segments_ ahead of wildcard_, since each is computed from the one before.
Layer::Layer(std::optional<beast::http::verb> method, std::string pattern, bool prefix, Handler handler,
             RunOn runOn)
    : method_(method),
      pattern_(std::move(pattern)),
      segments_(Split(pattern_)),
      wildcard_(std::find(segments_.begin(), segments_.end(), "*") != segments_.end()),
      prefix_(prefix),
      handler_(std::move(handler)),
      runOn_(runOn) {}

// Captures are appended while the segments are compared, so a false result can leave some in
// `params`: "/:id/edit" tried on "/5/view" adds id=5 before it fails.
bool Layer::Match(beast::http::verb method, const std::vector<std::string_view>& parts,
                  std::vector<std::pair<std::string, std::string>>* params) const {
  if (method_) {
    // A GET route answers HEAD as well.
    bool ok = *method_ == method || (*method_ == beast::http::verb::get && method == beast::http::verb::head);
    if (!ok) return false;
  }
  // A route without "*" matches only a path of as many segments; most layers end here.
  if (!prefix_ && !wildcard_ && segments_.size() != parts.size()) return false;
  size_t i = 0;
  for (; i < segments_.size(); ++i) {
    const std::string& seg = segments_[i];
    if (seg == "*") {
      if (params != nullptr) {
        // The rest of the path, slashes included, without the leading one.
        std::string rest;
        for (size_t k = i; k < parts.size(); ++k) {
          if (k > i) rest += '/';
          rest += parts[k];
        }
        params->emplace_back("*", std::move(rest));
      }
      return true;
    }
    if (i >= parts.size()) return false;
    // front() is valid because SplitPath never yields an empty segment.
    if (seg.front() == ':') {
      if (params != nullptr) params->emplace_back(seg.substr(1), std::string(parts[i]));
    } else if (!EqualFold(seg, parts[i])) {
      return false;
    }
  }
  // Whole segments are compared, so the prefix "/api" covers "/api/users" but not "/apix". The
  // prefix "/" has no segments and matches every path.
  return prefix_ || i == parts.size();
}

namespace {

// Slots of the per-method cache; every other method shares the last one under its own name.
size_t VerbSlot(beast::http::verb v) {
  using beast::http::verb;
  switch (v) {
    case verb::get:
      return 0;
    case verb::head:
      return 1;
    case verb::post:
      return 2;
    case verb::put:
      return 3;
    case verb::delete_:
      return 4;
    case verb::patch:
      return 5;
    case verb::options:
      return 6;
    default:
      return 7;
  }
}

metrics::RequestStats& StatsOf(std::string_view route, beast::http::verb method) {
  return metrics::Registry::Get().Requests(route, std::string_view(beast::http::to_string(method)));
}

}  // namespace

metrics::RequestStats& Layer::Stats(beast::http::verb method) const {
  const size_t slot = VerbSlot(method);
  // Several methods share this slot, so caching a pointer here would count one method's requests
  // under another's name.
  if (slot == 7) return StatsOf(pattern_, method);
  auto& cached = stats_[slot];
  // No lock is taken: threads that both find null each do the lookup and store. The pointer is
  // kept from then on, so the figures must stay at their address as long as the layer is used.
  metrics::RequestStats* s = cached.load(std::memory_order_acquire);
  if (s == nullptr) {
    s = &StatsOf(pattern_, method);
    cached.store(s, std::memory_order_release);
  }
  return *s;
}

void App::Observe(const Context& ctx, unsigned status, std::chrono::steady_clock::duration took) const {
  const Layer* route = ctx.Route();
  // No route was reached, so the first one that fits is searched for; without `params`, Match
  // captures nothing.
  if (route == nullptr) {
    for (const auto& layer : layers_) {
      if (layer->IsRoute() && layer->Match(ctx.Verb(), ctx.Segments())) {
        route = layer.get();
        break;
      }
    }
  }
  if (route != nullptr) {
    route->Stats(ctx.Verb()).Observe(status, took);
  } else {
    StatsOf("", ctx.Verb()).Observe(status, took);
  }
}

App& App::Add(std::optional<beast::http::verb> method, std::string_view path, Handler h, RunOn runOn) {
  layers_.push_back(std::make_shared<Layer>(method, std::string(path), false, std::move(h), runOn));
  return *this;
}
App& App::Use(std::string_view prefix, Handler h, RunOn runOn) {
  layers_.push_back(std::make_shared<Layer>(std::nullopt, std::string(prefix), true, std::move(h), runOn));
  return *this;
}
App& App::Get(std::string_view p, Handler h, RunOn runOn) {
  return Add(beast::http::verb::get, p, std::move(h), runOn);
}
App& App::Get(std::string_view p, Handler h) {
  return Add(beast::http::verb::get, p, std::move(h));
}
App& App::Post(std::string_view p, Handler h) {
  return Add(beast::http::verb::post, p, std::move(h));
}
App& App::Put(std::string_view p, Handler h) {
  return Add(beast::http::verb::put, p, std::move(h));
}
App& App::Delete(std::string_view p, Handler h) {
  return Add(beast::http::verb::delete_, p, std::move(h));
}
App& App::All(std::string_view p, Handler h) {
  return Add(std::nullopt, p, std::move(h));
}

Group App::Group(std::string_view prefix, Handler middleware, RunOn runOn) {
  // Registered before any route added through the returned group, so it runs ahead of them. The
  // group keeps a reference to this App, which must outlive it.
  if (middleware) Use(prefix, std::move(middleware), runOn);
  return http::Group(*this, std::string(prefix));
}

Group& Group::Use(Handler h) {
  app_.Use(prefix_, std::move(h));
  return *this;
}
Group& Group::Get(std::string_view p, Handler h, RunOn runOn) {
  app_.Get(Join(prefix_, p), std::move(h), runOn);
  return *this;
}
Group& Group::Post(std::string_view p, Handler h) {
  app_.Post(Join(prefix_, p), std::move(h));
  return *this;
}
Group& Group::Put(std::string_view p, Handler h) {
  app_.Put(Join(prefix_, p), std::move(h));
  return *this;
}
Group& Group::Delete(std::string_view p, Handler h) {
  app_.Delete(Join(prefix_, p), std::move(h));
  return *this;
}
Group& Group::All(std::string_view p, Handler h) {
  app_.All(Join(prefix_, p), std::move(h));
  return *this;
}
Group Group::SubGroup(std::string_view prefix, Handler middleware) {
  return app_.Group(Join(prefix_, prefix), std::move(middleware));
}

bool App::Blocking(beast::http::verb method, std::string_view path) const {
  return Blocking(method, SplitPath(path));
}

// Follows the order of the chain to choose one thread for all of it. Layers behind the first
// matching route are not considered, so an IoThread route must not pass on to a layer that blocks.
bool App::Blocking(beast::http::verb method, const std::vector<std::string_view>& segments) const {
  for (const auto& layer : layers_) {
    if (!layer->Match(method, segments)) continue;
    if (layer->Blocking()) return true;
    if (layer->IsRoute()) return false;
  }
  return false;
}

::Status App::Handle(Context& ctx) const {
  // The context gets a pointer to the list, not a copy, so layers_ must not change while the chain
  // runs.
  ctx.StartChain(&layers_);
  return ctx.Next();
}

std::vector<std::shared_ptr<const Layer>> App::Routes() const {
  std::vector<std::shared_ptr<const Layer>> out;
  for (const auto& layer : layers_) {
    if (layer->IsRoute()) out.push_back(layer);
  }
  return out;
}

}  // namespace http
