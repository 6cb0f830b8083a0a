/*
 * Builds the byte strings a device sends: a handshake under the initial IV, then command packets
 * under the IV that the handshake carried. Both start with a four-byte marker and a four-byte
 * little-endian length, followed by AES-CBC data, with a further header before it in command
 * packets. The same cipher helper decrypts what comes back.
 */
#pragma once
// The device's side of the protocol, written from the byte layout alone (not with the server's parser), so
// that tests check the server against an independent encoder.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace xlogtest {

inline std::string Hex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time; an odd last digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

inline void PutLe32(std::string& out, uint32_t v) {
  // Lowest byte first: 0x99A3B417 goes out as 17 B4 A3 99.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline uint32_t GetLe32(std::string_view b, size_t at) {
  uint32_t v = 0;
  // The cast to uint8_t comes first because a signed char of 0x80 or more would otherwise spread
  // its sign over the higher bytes. The caller must make sure that four bytes exist from `at`.
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

// AES-256-CBC with OpenSSL's own PKCS#7 padding.
inline std::string Cbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> holder(EVP_CIPHER_CTX_new(),
                                                                         EVP_CIPHER_CTX_free);
  EVP_CIPHER_CTX* ctx = holder.get();
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                    reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0);
  // Padding adds 1 to 16 bytes, so 32 spare bytes are enough; the resize below cuts the rest.
  std::string out(in.size() + 32, '\0');
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  int ok = EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  // When decrypting, the final step fails on bad padding or a partial block, and the caller gets
  // this marker text instead of an exception.
  if (ok != 1) return "<decrypt failed>";
  out.resize(static_cast<size_t>(n + m));
  return out;
}

inline const std::string kKey = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
inline const std::string kIv = Hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
inline const std::string kNewIv = Hex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
// Sixteen bytes fill one block, so padding adds another: 32 encrypted bytes, or 40 with the
// eight-byte header.
inline const std::string kAnswer = "0123456789abcdef";
inline constexpr std::string_view kUuid = "123e4567-e89b-12d3-a456-426614174000";

inline std::string HandshakeRequest(std::string_view newIv, std::string_view uuid,
                                    std::string_view key = kKey, std::string_view iv = kIv) {
  // A 16-byte IV and a 36-character UUID make 52 bytes, which padding brings to 64, the length
  // written below.
  std::string plain = std::string(newIv) + std::string(uuid);
  std::string enc = Cbc(true, key, iv, plain);
  std::string out;
  PutLe32(out, 0x99A3B417);
  PutLe32(out, static_cast<uint32_t>(enc.size()));
  return out + enc;
}

// A packet whose body is `body` as given (already encrypted, or deliberately broken).
inline std::string RawPacket(uint8_t mainCmd, std::string_view body) {
  std::string out;
  PutLe32(out, 0x99A3B417);
  // The length leaves out the marker and itself but counts the command byte, the 27 zeros and the
  // body: a 16-byte body gives 44 in a 52-byte packet.
  PutLe32(out, static_cast<uint32_t>(28 + body.size()));
  out += static_cast<char>(mainCmd);
  out.append(27, '\0');
  return out + std::string(body);
}

inline std::string Packet(uint8_t mainCmd, std::string_view plain, std::string_view iv = kNewIv) {
  return RawPacket(mainCmd, Cbc(true, kKey, iv, plain));
}

inline std::string SiteInfo(std::string_view sn) {
  std::string body(sn);
  // The serial number always takes 48 bytes, zero-filled when shorter and cut when longer, so the
  // body is 68 bytes in total.
  body.resize(48, '\0');
  body.append(20, 'M');
  return body;
}

}  // namespace xlogtest
