/*
 * Converts packet headers between raw bytes and XlogPackageHeader, and cuts the serial number out
 * of a decrypted site-info body. ReadHeader and WriteHeader go field by field through the
 * little-endian helpers, so struct padding and host byte order don't affect the wire format. A
 * field moved in one must move in the other.
 */
#include "utils/xlog/package.hpp"

#include <algorithm>

namespace xlog {

namespace {

// The caller guarantees that at + 1 is inside the view. The uint8_t casts stop a signed char such
// as 0xFF from sign-extending over the other byte.
uint16_t ReadU16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

void PutU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

}  // namespace

uint32_t ReadU32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

void PutU32(std::string& out, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::optional<XlogPackageHeader> ReadHeader(std::string_view p) {
  if (p.size() < kHeaderSize) return std::nullopt;
  XlogPackageHeader h;
  h.MagicWord = ReadU32(p, 0);
  h.CmdLen = ReadU32(p, 4);
  h.MainCmd = static_cast<uint8_t>(p[8]);
  h.SubCmd = static_cast<uint8_t>(p[9]);
  h.ControlBitData = ReadU16(p, 10);
  std::copy_n(p.begin() + 12, h.DstServiceName.size(), h.DstServiceName.begin());
  h.ToBeSendLen = ReadU32(p, 24);
  h.IgnoredLen = ReadU32(p, 28);
  h.UpTime = ReadU32(p, 32);
  return h;
}

std::string WriteHeader(const XlogPackageHeader& h) {
  std::string out;
  out.reserve(kHeaderSize);
  PutU32(out, h.MagicWord);
  PutU32(out, h.CmdLen);
  out += static_cast<char>(h.MainCmd);
  out += static_cast<char>(h.SubCmd);
  PutU16(out, h.ControlBitData);
  out.append(h.DstServiceName.data(), h.DstServiceName.size());
  PutU32(out, h.ToBeSendLen);
  PutU32(out, h.IgnoredLen);
  PutU32(out, h.UpTime);
  return out;
}

std::optional<std::string> SiteSn(std::string_view body) {
  if (body.size() < kSiteSnSize + kSiteMacSize) return std::nullopt;
  // NULs inside the field stay; a field of 48 NULs gives an empty string, not nullopt.
  std::string_view sn = body.substr(0, kSiteSnSize);
  while (!sn.empty() && sn.back() == '\0') sn.remove_suffix(1);
  return std::string(sn);
}

}  // namespace xlog
