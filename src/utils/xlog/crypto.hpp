#pragma once
// Body encryption of the device protocol: AES-256-CBC with PKCS#7 padding (block size 16). Every packet body
// is encrypted on its own from the connection's current IV; there is no chaining between packets.
#include <mutex>
#include <string>
#include <string_view>

#include "domain/error.hpp"

namespace xlog {

inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kAesKeySize = 32;

// Byte strings travel as std::string: the protocol is binary, and Asio and the loggers take strings.
Result<std::string> Aes256CbcEncrypt(std::string_view key, std::string_view plaintext, std::string_view iv);
Result<std::string> Aes256CbcDecrypt(std::string_view key, std::string_view ciphertext, std::string_view iv);

std::string PKCS7Pad(std::string_view data, size_t blockSize);
Result<std::string> PKCS7Unpad(std::string_view data, size_t blockSize);

// The key shared by all devices and the IV of one connection. The IV changes once, at the handshake; the
// lock lets request threads build command packets while decoding tasks read the same IV.
class XlogEncrypt {
 public:
  XlogEncrypt(std::string key, std::string iv) : key_(std::move(key)), iv_(std::move(iv)) {}

  Result<std::string> EncryptData(std::string_view plaintext) const;
  Result<std::string> DecryptData(std::string_view ciphertext) const;
  Status SetNewIv(std::string_view iv);

 private:
  std::string currentIv() const;

  std::string key_;
  mutable std::mutex mu_;
  std::string iv_;
};

}  // namespace xlog
