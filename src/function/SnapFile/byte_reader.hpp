#pragma once
// Bounds-checked little-endian reads from one data part of a record. A read past the end of the part fails
// the way a short read of a stream does ("EOF" when nothing was left, "unexpected EOF" otherwise) and never
// touches the bytes beyond it.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "domain/error.hpp"

namespace SnapFile {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }

  // The next n bytes, or null without moving when fewer are left (then shortRead() tells why).
  const uint8_t* next(std::size_t n) {
    if (n > remaining()) return nullptr;
    const uint8_t* p = data_.data() + pos_;
    pos_ += n;
    return p;
  }
  Error shortRead() const { return Error(remaining() == 0 ? "EOF" : "unexpected EOF"); }

  // Takes the next n bytes; fails without moving when fewer are left.
  Result<std::span<const uint8_t>> take(std::size_t n) {
    const uint8_t* p = next(n);
    if (p == nullptr) return std::unexpected(shortRead());
    return std::span<const uint8_t>(p, n);
  }

  template <class T>
  Result<T> read() {
    auto bytes = take(sizeof(T));
    if (!bytes) return std::unexpected(bytes.error());
    return load<T>(bytes->data());
  }

  template <class T>
  static T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1)
      v = std::byteswap(v);  // integers only
    return v;
  }

 private:
  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
};

inline std::string_view asText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace SnapFile
