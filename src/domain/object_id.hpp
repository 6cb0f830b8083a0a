#pragma once
// A MongoDB record id: 12 bytes, written as 24 lower-case hexadecimal characters in JSON, in URL paths and
// in task payloads, and stored as a BSON ObjectId. Reading also takes upper-case digits and MongoDB's
// extended form {"$oid": "..."}, which is how documents come back from the store.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/error.hpp"

namespace domain {

class ObjectId {
 public:
  ObjectId() = default;  // all zero bytes

  static Result<ObjectId> FromHex(std::string_view hex) {
    ObjectId id;
    if (hex.size() != 24) return Fail("the provided hex string is not a valid ObjectID");
    for (size_t i = 0; i < 12; ++i) {
      const int hi = Nibble(hex[2 * i]);
      const int lo = Nibble(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) return Fail("the provided hex string is not a valid ObjectID");
      id.bytes_[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return id;
  }
  static ObjectId FromBytes(const uint8_t (&bytes)[12]) {
    ObjectId id;
    for (size_t i = 0; i < 12; ++i) id.bytes_[i] = bytes[i];
    return id;
  }

  std::string Hex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(24, '0');
    for (size_t i = 0; i < 12; ++i) {
      out[2 * i] = kDigits[bytes_[i] >> 4];
      out[2 * i + 1] = kDigits[bytes_[i] & 0xF];
    }
    return out;
  }
  // The store's form, for filters and documents: {"$oid": "<hex>"}.
  boost::json::object Extended() const { return boost::json::object{{"$oid", Hex()}}; }
  const std::array<uint8_t, 12>& Bytes() const { return bytes_; }
  bool IsZero() const {
    for (uint8_t b : bytes_)
      if (b != 0) return false;
    return true;
  }
  friend bool operator==(const ObjectId&, const ObjectId&) = default;
  friend auto operator<=>(const ObjectId&, const ObjectId&) = default;

  // The JSON record hooks (dto/json_fields.hpp): a hex string or {"$oid": hex}; anything else throws.
  static ObjectId FromJsonValue(const boost::json::value& v) {
    std::string_view hex;
    if (v.is_string()) {
      hex = v.get_string();
    } else if (const auto* o = v.if_object();
               o != nullptr && o->size() == 1 && o->contains("$oid") && o->at("$oid").is_string()) {
      hex = o->at("$oid").get_string();
    } else {
      throw std::invalid_argument("not an ObjectID");
    }
    auto id = FromHex(hex);
    if (!id) throw std::invalid_argument(id.error().message);
    return *id;
  }
  boost::json::value ToJsonValue() const { return boost::json::value(Hex()); }

 private:
  static int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::array<uint8_t, 12> bytes_{};
};

}  // namespace domain
