// Any bytes as what a device sends on its connection. The first byte picks the mode:
//   high bit clear: the rest is the raw stream (a handshake attempt, then framing and decoding), cut into
//                   receipts whose sizes come from the low bits, as a network would cut it;
//   high bit set:   the rest is a list of (kind, length, plaintext) records that the harness encrypts into
//                   valid packets, so that decoding reaches every message handler.
// Besides memory errors it checks the framing's promises: every packet handed on starts with the magic word,
// is as long as its header says and not above the size cap, and the parser never holds more than the cap
// plus one receipt.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "null_logs.hpp"
#include "utils/xlog/parser.hpp"

namespace {

const xlog::Settings kSettings{std::string(32, 'k'), std::string(16, 'i'), "fuzz-handshake-1"};
const std::string kNewIv(16, 'n');

class Owner : public xlog::ParserOwner {
 public:
  std::string ConnUUID() const override { return "fuzz"; }
  void SetSN(std::string sn) override {
    if (sn.size() > xlog::kSiteSnSize || (!sn.empty() && sn.back() == '\0')) std::abort();
  }
  bool OfferCmdResult(std::string text) override {
    if (text.find(xlog::kCmdResultEnd) == std::string::npos) std::abort();
    return true;
  }
};

void Feed(xlog::XlogPackageParser& p, std::string_view receipt) {
  for (const auto& packet : p.PreparserXlogPackage(receipt)) {
    if (packet.size() < xlog::kPrefixSize || xlog::ReadU32(packet, 0) != xlog::kMagicWord ||
        packet.size() != xlog::kPrefixSize + xlog::ReadU32(packet, 4) || packet.size() > xlog::kMaxPacketSize)
      std::abort();
    p.ParseXlogPackage(packet);
  }
  if (p.Buffered() > xlog::kMaxPacketSize + receipt.size()) std::abort();
}

void RawStream(std::string_view in, unsigned cut) {
  Owner owner;
  xlog::XlogPackageParser p(kSettings, owner);
  size_t step = 1 + cut * 7;
  size_t first = std::min(in.size(), step);
  if (p.ParseXlogHandshakePackage(in.substr(0, first))) p.SetHandshake();
  p.SetHandshake();  // decode the rest whatever the handshake gave
  for (size_t at = first; at < in.size(); at += step) Feed(p, in.substr(at, step));
}

void EncryptedRecords(std::string_view in) {
  Owner owner;
  xlog::XlogPackageParser p(kSettings, owner);
  std::string hs = xlog::Aes256CbcEncrypt(kSettings.key, kNewIv + std::string(36, 'u'), kSettings.iv).value();
  std::string request;
  xlog::PutU32(request, xlog::kMagicWord);
  xlog::PutU32(request, static_cast<uint32_t>(hs.size()));
  if (!p.ParseXlogHandshakePackage(request + hs)) std::abort();
  p.SetHandshake();
  while (in.size() >= 2) {
    auto kind = static_cast<uint8_t>(in[0]);
    size_t len = std::min<size_t>(static_cast<uint8_t>(in[1]), in.size() - 2);
    std::string_view plain = in.substr(2, len);
    in.remove_prefix(2 + len);
    std::string body = xlog::Aes256CbcEncrypt(kSettings.key, plain, kNewIv).value();
    xlog::XlogPackageHeader h;
    h.CmdLen = static_cast<uint32_t>(body.size()) + xlog::kHeaderRest;
    h.MainCmd = kind % 2 == 0 ? (kind & 0x40 ? xlog::kCmdResult : xlog::kHeartbeat) : xlog::kSiteBaseInfo;
    Feed(p, xlog::WriteHeader(h) + body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::silenceLogs();
  logger::Stderr().SetSink(std::make_shared<fuzzsupport::NullSink>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) {
    EncryptedRecords(in);
  } else {
    RawStream(in, data[0] & 0x7F);
  }
  return 0;
}
