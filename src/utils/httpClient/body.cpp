/*
 * Turns the body of a POST into bytes with a content type, and name-value lists into URL-encoded
 * text. std::visit picks the ToBody overload for the kind of value held, and form values pass on
 * to EncodeValues. Failures come back as a Result, JSON exceptions included.
 */
#include <iterator>
#include <sstream>

#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "utils/httpClient/http_client.hpp"

namespace httpClient {
namespace {

std::string EscapeComponent(std::string_view s) {
  boost::urls::encoding_opts opts;
  // A space becomes "+", so a real "+" has to be escaped too: "a b+c" gives "a+b%2Bc".
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

struct ToBody {
  Result<PostBody> operator()(std::monostate) const { return PostBody{}; }
  Result<PostBody> operator()(const std::string& text) const { return PostBody{text, "text/plain"}; }
  Result<PostBody> operator()(const Bytes& bytes) const {
    return PostBody{std::string(bytes.begin(), bytes.end()), "application/octet-stream"};
  }
  Result<PostBody> operator()(const Values& form) const {
    return PostBody{EncodeValues(form), "application/x-www-form-urlencoded; charset=UTF-8"};
  }
  // Read at once so that a repeat after a re-login sends the very same bytes.
  Result<PostBody> operator()(const ByteSource& source) const {
    // No stream counts as an empty body, not as an error.
    if (!source.stream) return PostBody{};
    // Uses the stream up from its present position, so the same source cannot be converted twice
    // with the same result.
    std::string data{std::istreambuf_iterator<char>(*source.stream), std::istreambuf_iterator<char>()};
    if (source.stream->bad()) return Fail("read request body failed");
    return PostBody{std::move(data), ""};
  }
  Result<PostBody> operator()(const boost::json::value& json) const {
    try {
      return PostBody{boost::json::serialize(json), "application/json"};
    } catch (const std::exception&) {
      return Fail("unsupported body type and failed to marshal to JSON");
    }
  }
};

}  // namespace

std::string EncodeValues(const Values& values) {
  std::string out;
  for (const auto& [name, list] : values) {  // std::map: names in byte order
    // {"a": ["1", "2"], "b": [""]} gives "a=1&a=2&b="; a name with an empty list leaves no trace.
    std::string key = EscapeComponent(name);
    for (const auto& value : list) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += EscapeComponent(value);
    }
  }
  return out;
}

Result<PostBody> ToPostBody(const Body& body) {
  return std::visit(ToBody{}, body);
}

// A linear scan that returns a copy of the first match. The casts matter because std::tolower is
// undefined for negative char values.
std::optional<std::string> Headers::Get(std::string_view name) const {
  auto same = [&](std::string_view other) {
    if (other.size() != name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(other[i])) !=
          std::tolower(static_cast<unsigned char>(name[i])))
        return false;
    return true;
  };
  for (const auto& [key, value] : items_)
    if (same(key)) return value;
  return std::nullopt;
}

}  // namespace httpClient
