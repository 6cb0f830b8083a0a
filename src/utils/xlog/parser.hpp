#pragma once
// The per-connection protocol state: the cipher with the connection's IV, the handshake flag, the bytes
// not yet framed and the command output collected so far.
//
// Threads: the handshake and the framing run on the connection's event loop; ParseXlogPackage runs on a
// decoding task, one packet of a connection at a time and in arrival order; CreateXlogCmdPackage runs on
// request threads. Only the IV is shared between them, and XlogEncrypt guards it.
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.hpp"
#include "utils/xlog/crypto.hpp"
#include "utils/xlog/package.hpp"
#include "utils/xlog/settings.hpp"

namespace xlog {

// What the parser needs of the connection it serves.
class ParserOwner {
 public:
  virtual ~ParserOwner() = default;
  virtual std::string ConnUUID() const = 0;
  virtual void SetSN(std::string sn) = 0;
  // Offers a complete command output without waiting; false when nobody could take it.
  virtual bool OfferCmdResult(std::string text) = 0;
};

class XlogPackageParser {
 public:
  XlogPackageParser(const Settings& settings, ParserOwner& ctx)
      : crypt_(settings.key, settings.iv), answer_(settings.answer), ctx_(ctx) {}

  bool Handshake() const { return handshake_; }
  void SetHandshake() { handshake_ = true; }

  // Checks the 72-byte request and, on success, switches the IV to the device's new one.
  Result<XlogHandshakePackageData> ParseXlogHandshakePackage(std::string_view raw);
  // The 40-byte response, encrypted with the current IV.
  Result<std::string> CreateXlogHandshakePackage() const;

  // Appends received bytes and returns the packets they complete, in order. Bytes before a magic word are
  // skipped; a packet above kMaxPacketSize is dropped without being buffered.
  std::vector<std::string> PreparserXlogPackage(std::string_view received);
  // Decodes one complete packet and acts on it; bad packets are logged and dropped.
  void ParseXlogPackage(std::string_view packet);

  // A complete 0x40 packet carrying the payload.
  Result<std::string> CreateXlogCmdPackage(std::string_view payload) const;

  size_t Buffered() const { return buffer_.size(); }

 private:
  void handleHeartbeat(std::string_view text);
  void handleSiteBaseInfo(std::string_view body);
  void handleCmdResult(std::string_view text);

  XlogEncrypt crypt_;
  std::string answer_;
  ParserOwner& ctx_;
  bool handshake_ = false;
  std::string buffer_;
  uint64_t discard_ = 0;  // bytes of an oversized packet still to drop
  std::string cmdResultStr_;
};

}  // namespace xlog
