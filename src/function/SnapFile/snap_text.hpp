#pragma once
// The text value of a string XID. Snapshot files hold hundreds of XIDs per record, nearly all numbers, and
// each decoded XID sits in two lists; a 16-byte text keeps those list entries small (std::string would make
// every entry, numeric or not, twice as large). Texts of up to 12 bytes are stored inline, longer ones on
// the heap.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace SnapFile {

class SnapText {
 public:
  SnapText() = default;
  SnapText(std::string_view s) { assign(s); }  // NOLINT(google-explicit-constructor): a text is a text
  SnapText(const char* s) : SnapText(std::string_view(s)) {}  // NOLINT(google-explicit-constructor)
  SnapText(const SnapText& o) {
    if (o.onHeap()) {
      assign(o.view());
    } else {
      size_ = o.size_;
      std::memcpy(bytes_, o.bytes_, kInline);  // one fixed-size copy, whatever the length
    }
  }
  SnapText(SnapText&& o) noexcept : size_(o.size_) {
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    o.size_ = 0;
  }
  SnapText& operator=(const SnapText& o) {
    if (this != &o) {
      SnapText copy(o);
      swap(copy);
    }
    return *this;
  }
  SnapText& operator=(SnapText&& o) noexcept {
    SnapText moved(std::move(o));
    swap(moved);
    return *this;
  }
  ~SnapText() {
    if (onHeap()) std::default_delete<char[]>()(heap());
  }

  std::string_view view() const { return {onHeap() ? heap() : bytes_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view()); }
  std::size_t size() const { return size_; }
  friend bool operator==(const SnapText& a, std::string_view b) { return a.view() == b; }

 private:
  static constexpr std::size_t kInline = 12;
  bool onHeap() const { return size_ > kInline; }
  char* heap() const {
    char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  void assign(std::string_view s) {
    size_ = static_cast<uint32_t>(s.size());
    if (!onHeap()) {
      copyShort(s.data(), s.size());
      return;
    }
    char* p = std::make_unique<char[]>(s.size()).release();
    std::memcpy(p, s.data(), s.size());
    std::memcpy(bytes_, &p, sizeof p);
  }
  // Copies n <= kInline bytes with fixed-size moves that may overlap, which compile to a few loads and
  // stores instead of a call: most texts are short version and state strings decoded by the hundred.
  void copyShort(const char* p, std::size_t n) {
    if (n >= 8) {
      std::memcpy(bytes_, p, 8);
      std::memcpy(bytes_ + n - 4, p + n - 4, 4);
    } else if (n >= 4) {
      std::memcpy(bytes_, p, 4);
      std::memcpy(bytes_ + n - 4, p + n - 4, 4);
    } else if (n > 0) {
      bytes_[0] = p[0];
      bytes_[n / 2] = p[n / 2];
      bytes_[n - 1] = p[n - 1];
    }
  }
  void swap(SnapText& o) noexcept {
    std::swap(size_, o.size_);
    char tmp[kInline];
    std::memcpy(tmp, bytes_, kInline);
    std::memcpy(bytes_, o.bytes_, kInline);
    std::memcpy(o.bytes_, tmp, kInline);
  }

  uint32_t size_ = 0;
  char bytes_[kInline] = {};
};
static_assert(sizeof(SnapText) == 16 && alignof(SnapText) == 4);

}  // namespace SnapFile
