/*
 * Gives handlers a view of one request and collects the answer they build, while moving the
 * request through its layers. The constructor splits the target into path, segments and raw query.
 * Path parameters are decoded at each read, whereas query pairs are decoded on first use and kept.
 * Next advances an index shared by the whole chain, so a handler that calls it continues with the
 * layers after its own. The send methods only store status, headers and body or reader in the
 * context.
 */
#include "http/context.hpp"

#include <boost/json/serialize.hpp>
#include <cctype>

#include "http/router.hpp"

namespace http {

namespace {

// The status travels inside the error's code as text, such as "http:404"; StatusError writes it
// and ErrorStatus reads it back.
constexpr std::string_view kStatusCodePrefix = "http:";

// Decodes in a single pass, so %2541 becomes %41 and not A. A % without two hex digits after it is
// kept as it stands: "100%" and "%zz" come out unchanged.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string QueryDecode(std::string_view s) {
  std::string plus(s);
  // Plus signs must be replaced before percent-decoding, or an encoded plus would turn into a
  // space too: a+b%2Bc gives "a b+c".
  for (char& c : plus)
    if (c == '+') c = ' ';
  return PercentDecode(plus);
}

}  // namespace

Error StatusError(unsigned status, std::string message) {
  return Error(std::move(message), std::string(kStatusCodePrefix) + std::to_string(status));
}

unsigned ErrorStatus(const Error& e) {
  if (e.code.starts_with(kStatusCodePrefix)) {
    unsigned v = 0;
    for (char c : std::string_view(e.code).substr(kStatusCodePrefix.size())) {
      if (c < '0' || c > '9') return 500;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // A bare "http:" leaves v at 0 and "http:42" is below the range, so both end as 500.
    if (v >= 100 && v < 600) return v;
  }
  return 500;
}

Context::Context(Request& req, std::string remoteAddr) : req_(req), remote_(std::move(remoteAddr)) {
  std::string_view target = std::string_view(req_.target());
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  // This is a view into the request's own target, so the target must stay unchanged while the
  // query may still be read.
  if (q != std::string_view::npos) rawQuery_ = target.substr(q + 1);
  // The path as sent (absolute-form targets keep only their path).
  if (rawPath.starts_with("http://") || rawPath.starts_with("https://")) {
    size_t slash = rawPath.find('/', rawPath.find("//") + 2);
    rawPath = slash == std::string_view::npos ? std::string_view("/") : rawPath.substr(slash);
  }
  path_ = rawPath.empty() ? "/" : std::string(rawPath);
  // The segments point into path_, so path_ has to be final before this call.
  segments_ = SplitPath(path_);
  res_.version(req_.version());
}

std::string_view Context::Get(std::string_view header) const {
  auto it = req_.find(header);
  return it == req_.end() ? std::string_view{} : std::string_view(it->value());
}

// Decoding waits until the path has been split and matched, so %2F inside a parameter yields a
// slash without having cut the segment in two.
std::string Context::Params(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return PercentDecode(v);
  return {};
}

const Context::QueryPairs& Context::ParsedQuery() const {
  if (query_) return *query_;
  // The list is created before the loop, so an empty query is remembered as well. This const
  // method writes query_, so concurrent first calls would need a lock.
  QueryPairs& pairs = query_.emplace();
  std::string_view rest = rawQuery_;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first = separates: a=1&&b=x=y&c gives (a, 1), (b, x=y) and (c, empty).
    size_t eq = pair.find('=');
    std::string key = QueryDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : QueryDecode(pair.substr(eq + 1));
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

// The first of several equal names wins. The fallback is for a missing name only: ?x= returns an
// empty string.
std::string Context::Query(std::string_view name, std::string_view fallback) const {
  for (const auto& [k, v] : ParsedQuery())
    if (k == name) return v;
  return std::string(fallback);
}

bool Context::HasQuery(std::string_view name) const {
  for (const auto& [k, v] : ParsedQuery())
    if (k == name) return true;
  return false;
}

// Searches every Cookie header and returns the first exact, case-sensitive match. One pair of
// surrounding quotes is removed, but nothing is percent-decoded.
std::string Context::Cookies(std::string_view name) const {
  auto [first, last] = req_.equal_range(beast::http::field::cookie);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = std::string_view(it->value());
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        std::string_view v = pair.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
      }
    }
  }
  return {};
}

// The pointer leads into the stored entry, so a later SetLocal with the same key changes what it
// shows.
const std::any* Context::Local(const std::string& key) const {
  auto it = locals_.find(key);
  return it == locals_.end() ? nullptr : &it->second;
}

void Context::Set(std::string_view name, std::string_view value) {
  res_.set(name, value);
}
void Context::Append(std::string_view name, std::string_view value) {
  res_.insert(name, value);
}

std::string_view Context::ResponseHeader(std::string_view name) const {
  auto it = res_.find(name);
  return it == res_.end() ? std::string_view{} : std::string_view(it->value());
}

::Status Context::SendString(std::string body) {
  // A content type set earlier is kept here, whereas Send replaces it.
  if (res_.find(beast::http::field::content_type) == res_.end())
    res_.set(beast::http::field::content_type, "text/plain; charset=utf-8");
  res_.body() = std::move(body);
  return {};
}

::Status Context::Send(std::string body, std::string_view contentType) {
  res_.set(beast::http::field::content_type, contentType);
  res_.body() = std::move(body);
  return {};
}

::Status Context::JSON(const boost::json::value& v) {
  return Send(boost::json::serialize(v), "application/json");
}

::Status Context::SendStatus(unsigned code) {
  status_ = code;
  return SendString(std::string(beast::http::obsolete_reason(static_cast<beast::http::status>(code))));
}

::Status Context::SendStream(BodyReader reader, std::optional<uint64_t> length) {
  // Nothing is read yet; the handler returns before the body is produced, so whatever the reader
  // uses must outlive the handler call.
  stream_ = std::move(reader);
  streamLength_ = length;
  return {};
}

::Status Context::Next() {
  if (layers_ == nullptr) return {};
  while (index_ < layers_->size()) {
    // The index moves on before the handler runs; otherwise a handler calling Next would match its
    // own layer again without end.
    const Layer& layer = *(*layers_)[index_++];
    std::vector<std::pair<std::string, std::string>> params;
    if (!layer.Match(req_.method(), segments_, &params)) continue;
    // Each matching layer replaces the parameters, so middleware sees those of the last matched
    // layer once its own Next call returns.
    SetParams(std::move(params));
    if (layer.IsRoute()) route_ = &layer;
    return layer.handler()(*this);
  }
  // Also reached when the last matching handler calls Next itself.
  return std::unexpected(StatusError(404, "Cannot " + std::string(req_.method_string()) + " " + path_));
}

}  // namespace http
