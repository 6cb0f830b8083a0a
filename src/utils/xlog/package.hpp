#pragma once
// Byte layout of the device protocol. All integers are little-endian and all structures packed.
//
//   handshake request (72 bytes):  magic | CmdLen=64 | 64 bytes encrypted with the initial IV
//   handshake response (40 bytes): magic | 32 | the answer encrypted with the device's new IV
//   packet: 36-byte header (magic | CmdLen = 28 + body | MainCmd | SubCmd | ControlBitData |
//           DstServiceName[12] | ToBeSendLen | IgnoredLen | UpTime), then the encrypted body
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace xlog {

inline constexpr uint32_t kMagicWord = 0x99A3B417;
inline constexpr size_t kPrefixSize = 8;  // magic and CmdLen: what CmdLen does not count
inline constexpr size_t kHeaderSize = 36;
inline constexpr uint32_t kHeaderRest = kHeaderSize - kPrefixSize;  // 28
inline constexpr size_t kHandshakeSize = 72;
inline constexpr uint32_t kHandshakeCmdLen = 64;
inline constexpr size_t kHandshakeDataSize = 52;
inline constexpr size_t kUuidSize = 36;
inline constexpr size_t kHandshakeAnswerSize = 16;
inline constexpr size_t kSiteSnSize = 48;
inline constexpr size_t kSiteMacSize = 20;
// Text that opens the last piece of a command's output.
inline constexpr std::string_view kCmdResultEnd = "\n***above is result of:";
// Bytes of the UUID's tail that prefix every command sent to a device.
inline constexpr size_t kCmdUuidTail = 8;

// A packet (8 + CmdLen bytes) larger than this is not buffered: its bytes are dropped as they arrive. The
// largest thing a device sends is one piece of a command's output, far below this.
inline constexpr size_t kMaxPacketSize = size_t{1024} * 1024;

enum MainCmd : uint8_t {
  kHeartbeat = 0x00,
  kSiteBaseInfo = 0x01,
  kCmdRequest = 0x40,
  kCmdResult = 0x41,
};

struct XlogPackageHeader {
  uint32_t MagicWord = kMagicWord;
  uint32_t CmdLen = 0;
  uint8_t MainCmd = 0;
  uint8_t SubCmd = 0;
  uint16_t ControlBitData = 0;
  std::array<char, 12> DstServiceName{};
  uint32_t ToBeSendLen = 0;
  uint32_t IgnoredLen = 0;
  uint32_t UpTime = 0;
};

struct XlogHandshakePackageData {
  std::string NewIv;    // 16 bytes
  std::string DevUuid;  // 36 ASCII characters
};

uint32_t ReadU32(std::string_view b, size_t at);
void PutU32(std::string& out, uint32_t v);

// The header of a packet of at least kHeaderSize bytes, else nothing.
std::optional<XlogPackageHeader> ReadHeader(std::string_view packet);
std::string WriteHeader(const XlogPackageHeader& h);

// The site's serial number from a 0x01 body (`XlogSiteBaseInfo`: SN[48], MAC[20]): the SN field without
// its trailing NUL bytes; nothing when the body is shorter than the structure.
std::optional<std::string> SiteSn(std::string_view body);

}  // namespace xlog
