/*
 * Turns a connection's byte stream into handshake data, whole packets and callbacks on the owner,
 * and builds the outgoing packets. The handshake comes first because it installs the IV that later
 * encryption and decryption use. PreparserXlogPackage then frames bytes without decrypting them,
 * and ParseXlogPackage decrypts one framed packet and dispatches on its command.
 */
#include "utils/xlog/parser.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "logger/logger.hpp"

namespace xlog {

namespace {

// kMagicWord as it lies on the wire: 0x99A3B417 in little-endian order begins with 0x17. It lets
// the framing search for the word as text.
constexpr std::string_view kMagicBytes{"\x17\xB4\xA3\x99", 4};

}  // namespace

Result<XlogHandshakePackageData> XlogPackageParser::ParseXlogHandshakePackage(std::string_view raw) {
  if (raw.size() != kHandshakeSize)
    return Fail(fmt::format("invalid handshake packet: data length error, expected 72, got {}", raw.size()));
  if (ReadU32(raw, 0) != kMagicWord) return Fail("invalid magic");
  if (uint32_t len = ReadU32(raw, 4); len != kHandshakeCmdLen)
    return Fail(fmt::format("invalid handshake packet: data length error, CmdLen: {}", len));
  auto plain = crypt_.DecryptData(raw.substr(kPrefixSize));
  if (!plain) return std::unexpected(plain.error());
  if (plain->size() != kHandshakeDataSize)
    return Fail(
        fmt::format("invalid handshake packet: data length error, expected 52, got {}", plain->size()));
  // The 52 plaintext bytes are 16 of IV followed by 36 of UUID.
  XlogHandshakePackageData data{plain->substr(0, kAesBlockSize), plain->substr(kAesBlockSize, kUuidSize)};
  // The switch comes last, so a request that fails an earlier check leaves the current IV in
  // place. The response has to be created after this call to be encrypted with the device's IV.
  if (auto s = crypt_.SetNewIv(data.NewIv); !s) return std::unexpected(s.error());
  return data;
}

Result<std::string> XlogPackageParser::CreateXlogHandshakePackage() const {
  auto body = crypt_.EncryptData(answer_);
  if (!body) return body;
  std::string out;
  out.reserve(kPrefixSize + body->size());
  PutU32(out, kMagicWord);
  // CmdLen counts the ciphertext, not the plain answer: 32 for a 16-character answer.
  PutU32(out, static_cast<uint32_t>(body->size()));
  out += *body;
  return out;
}

std::vector<std::string> XlogPackageParser::PreparserXlogPackage(std::string_view received) {
  // Leftovers of an oversized packet go before anything is buffered. While discard_ is above zero
  // buffer_ is empty, because the branch that sets it consumes the whole buffer.
  if (discard_ > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(discard_, received.size()));
    discard_ -= n;
    received.remove_prefix(n);
  }
  buffer_.append(received);
  std::vector<std::string> packets;
  std::string_view buf = buffer_;
  size_t pos = 0;
  while (buf.size() - pos >= kPrefixSize) {
    if (buf.substr(pos, 4) != kMagicBytes) {
      // Skip to the next magic word, keeping the last 7 bytes: they may start one that is still arriving.
      size_t next = buf.find(kMagicBytes, pos + 1);
      // The cap still moves pos forward, since at least 8 bytes remain here. With 10 bytes and no
      // magic word, pos goes from 0 to 3 and the loop ends with 7 bytes kept.
      pos = std::min(next == std::string_view::npos ? buf.size() : next, buf.size() - (kPrefixSize - 1));
      continue;
    }
    // The sum is 64-bit, so a CmdLen near 0xFFFFFFFF can't wrap round to a small total and pass
    // the size check.
    uint64_t total = kPrefixSize + uint64_t{ReadU32(buf, pos + 4)};
    if (total > kMaxPacketSize) {
      logger::Stderr().Printf("invalid packet: length {} exceeds {}, dropped", total, kMaxPacketSize);
      size_t n = static_cast<size_t>(std::min<uint64_t>(total, buf.size() - pos));
      // For a total of 2,000,000 with 1,000 bytes at hand, n is 1,000 and the next 1,999,000
      // received bytes are dropped.
      discard_ = total - n;
      pos += n;
      continue;
    }
    if (buf.size() - pos < total) break;
    packets.emplace_back(buf.substr(pos, total));
    pos += total;
  }
  // Erasing invalidates buf, so it waits until the packets have been copied out. An incomplete
  // packet stays at the front for the next call.
  buffer_.erase(0, pos);
  return packets;
}

void XlogPackageParser::ParseXlogPackage(std::string_view packet) {
  auto header = ReadHeader(packet);
  if (!header) {
    logger::Stderr().Printf("invalid packet: data length error, expected >= {}, got {}\n", kHeaderSize,
                            packet.size());
    return;
  }
  // A packet that is just a header has no ciphertext to decrypt and no handler to run.
  if (packet.size() == kHeaderSize) return;
  auto plain = crypt_.DecryptData(packet.substr(kHeaderSize));
  if (!plain) {
    logger::Stderr().Println("DecryptData error: " + plain.error().message);
    return;
  }
  switch (header->MainCmd) {
    case kHeartbeat:
      handleHeartbeat(*plain);
      break;
    case kSiteBaseInfo:
      handleSiteBaseInfo(*plain);
      break;
    case kCmdResult:
      handleCmdResult(*plain);
      break;
    default:
      break;
  }
}

void XlogPackageParser::handleHeartbeat(std::string_view text) {
  logger::Stderr().Printf("{} - 接收到心跳：{}", ctx_.ConnUUID(), text);
}

void XlogPackageParser::handleSiteBaseInfo(std::string_view body) {
  auto sn = SiteSn(body);
  if (!sn) {
    logger::Stderr().Printf("XlogSiteBaseInfo parsing error: expected >= {} bytes, got {}\n",
                            kSiteSnSize + kSiteMacSize, body.size());
    return;
  }
  logger::Stderr().Printf("update SN: {}\n", *sn);
  ctx_.SetSN(std::move(*sn));
  logger::Log().Info("握手成功");
}

void XlogPackageParser::handleCmdResult(std::string_view text) {
  if (!text.starts_with(kCmdResultEnd)) {
    cmdResultStr_ = std::string(text);
    return;
  }
  cmdResultStr_ += text;
  // Each command's output starts afresh: a command whose output is only the closing piece must not return
  // the text of the command before it.
  std::string result = std::exchange(cmdResultStr_, std::string());
  // cmdResultStr_ is already empty here, so a refused offer loses this result but leaves nothing
  // behind for the next command.
  if (ctx_.OfferCmdResult(result)) {
    logger::Stderr().Printf("{} - 回传结果：{}\n", ctx_.ConnUUID(), result);
  } else {
    logger::Stderr().Printf("{} - DoneChan已满或超时。\n", ctx_.ConnUUID());
  }
}

Result<std::string> XlogPackageParser::CreateXlogCmdPackage(std::string_view payload) const {
  std::string body;
  // An empty payload is sent as a bare header with CmdLen 28. A 32-byte ciphertext gives CmdLen 60
  // and a packet of 68 bytes.
  if (!payload.empty()) {
    auto enc = crypt_.EncryptData(payload);
    if (!enc) return enc;
    body = std::move(*enc);
  }
  XlogPackageHeader h;
  h.CmdLen = static_cast<uint32_t>(body.size()) + kHeaderRest;
  h.MainCmd = kCmdRequest;
  // The remaining 8 bytes of the name stay NUL from the header's default value.
  std::copy_n("Xlog", 4, h.DstServiceName.begin());
  std::string out = WriteHeader(h);
  out += body;
  return out;
}

}  // namespace xlog
