/*
 * Reads name and description entries from two Redis hashes, one per kind, and decodes their JSON.
 * Single look-ups fetch one field each, while the memo loads a hash whole and decodes entries as
 * they are asked for; both paths share the same decoder, so they agree on what is malformed.
 */
#include "repositories/redis/emspara.hpp"

#include <boost/json.hpp>

namespace redis {

namespace {

std::string key(EmsparaKind kind) {
  return std::string(kEmsparaPrefix) + (kind == EmsparaKind::VID ? "VID" : "PID");
}

// The text of a string member; "" when absent or null.
Result<std::string> member(const boost::json::object& o, std::string_view name) {
  // Absent and null both give "", but another type, such as a number, is an error that fails the
  // whole entry.
  const boost::json::value* v = o.if_contains(name);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail("emspara: \"" + std::string(name) + "\" is not a string");
  return std::string(v->get_string());
}

Result<EmsparaInfo> get(EmsparaKind kind, int64_t id) {
  auto raw = redisx::HGet(key(kind), std::to_string(id));
  if (!raw) return std::unexpected(raw.error());
  return DecodeEmsparaInfo(*raw);
}

}  // namespace

Result<EmsparaInfo> DecodeEmsparaInfo(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return Fail("emspara: " + ec.message());
  if (!v.is_object()) return Fail("emspara: not a JSON object");
  auto name = member(v.get_object(), "name");
  if (!name) return std::unexpected(name.error());
  auto desc = member(v.get_object(), "desc");
  if (!desc) return std::unexpected(desc.error());
  return EmsparaInfo{std::move(*name), std::move(*desc)};
}

Result<EmsparaInfo> GetEmsparaVidInfo(int64_t id) {
  return get(EmsparaKind::VID, id);
}
Result<EmsparaInfo> GetEmsparaPidInfo(int64_t id) {
  return get(EmsparaKind::PID, id);
}

Result<redisx::StringMap> GetEmsparaDictionary(EmsparaKind kind) {
  return redisx::HGetAll(key(kind));
}

Result<EmsparaInfo> EmsparaMemo::lookup(Dictionary& d, EmsparaKind kind, int64_t id) {
  // The optional records that a load was tried, the Result inside it how it went, so a failure is
  // not retried.
  if (!d.raw) d.raw = load_(kind);
  if (!*d.raw) return std::unexpected(d.raw->error());
  if (auto it = d.decoded.find(id); it != d.decoded.end()) return it->second;
  const auto& fields = **d.raw;
  // Stands in for the nil error a single HGET would give. It is memoized below like a decoded
  // entry, as is a decoding error.
  Result<EmsparaInfo> info = Fail("redis: nil", std::string(redisx::kNil));
  if (auto f = fields.find(std::to_string(id)); f != fields.end()) info = DecodeEmsparaInfo(f->second);
  return d.decoded.emplace(id, std::move(info)).first->second;
}

}  // namespace redis
