#include "http/router.hpp"

#include <algorithm>
#include <cctype>

namespace http {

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

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Join(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (!path.empty() && path.front() != '/') out += '/';
  out += path;
  return out.empty() ? "/" : out;
}

}  // namespace

Layer::Layer(std::optional<beast::http::verb> method, std::string pattern, bool prefix, Handler handler,
             RunOn runOn)
    : method_(method),
      segments_(Split(pattern)),
      prefix_(prefix),
      handler_(std::move(handler)),
      runOn_(runOn) {}

std::string Layer::Pattern() const {
  std::string out;
  for (const std::string& seg : segments_) out += "/" + seg;
  return out.empty() ? "/" : out;
}

bool Layer::Match(beast::http::verb method, const std::vector<std::string_view>& parts,
                  std::vector<std::pair<std::string, std::string>>* params) const {
  if (method_) {
    // A GET route answers HEAD as well.
    bool ok = *method_ == method || (*method_ == beast::http::verb::get && method == beast::http::verb::head);
    if (!ok) return false;
  }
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
    if (seg.front() == ':') {
      if (params != nullptr) params->emplace_back(seg.substr(1), std::string(parts[i]));
    } else if (!EqualFold(seg, parts[i])) {
      return false;
    }
  }
  return prefix_ || i == parts.size();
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
  if (middleware) Use(prefix, std::move(middleware), runOn);
  return http::Group(*this, std::string(prefix));
}

Group& Group::Use(Handler h) {
  app_.Use(prefix_, std::move(h));
  return *this;
}
Group& Group::Get(std::string_view p, Handler h) {
  app_.Get(Join(prefix_, p), std::move(h));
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

bool App::Blocking(beast::http::verb method, const std::vector<std::string_view>& segments) const {
  for (const auto& layer : layers_) {
    if (!layer->Match(method, segments)) continue;
    if (layer->Blocking()) return true;
    if (layer->IsRoute()) return false;
  }
  return false;
}

::Status App::Handle(Context& ctx) const {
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
