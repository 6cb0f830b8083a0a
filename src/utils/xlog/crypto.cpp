/*
 * Encrypts and decrypts byte strings with AES-256-CBC through OpenSSL's EVP interface. Encryption
 * checks key and IV, pads to whole blocks and runs the cipher; decryption runs the cipher and then
 * strips and verifies the padding. XlogEncrypt adds a fixed key and a replaceable IV, which it
 * copies under a lock for each call.
 */
#include "utils/xlog/crypto.hpp"

#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace xlog {

namespace {

// Lets unique_ptr free the context on every return path, the failures included.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// OpenSSL takes both as bare pointers and reads 32 and 16 bytes, so the sizes must be checked
// before RunCbc.
Status CheckKeyAndIv(std::string_view key, std::string_view iv) {
  if (key.size() != kAesKeySize) return Fail("key length must be 32 bytes");
  if (iv.size() != kAesBlockSize) return Fail("IV length must be 16 bytes");
  return {};
}

// Runs AES-256-CBC over whole blocks; padding is ours, so the cipher's own is off.
Result<std::string> RunCbc(bool encrypt, std::string_view key, std::string_view in, std::string_view iv) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("cipher context allocation failed");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, Bytes(key), Bytes(iv), encrypt ? 1 : 0) != 1)
    return Fail("cipher init failed");
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(in.size() + kAesBlockSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  // Empty input skips the update and leaves `n` at 0.
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), dst, &n, Bytes(in), static_cast<int>(in.size())) != 1)
    return Fail("cipher update failed");
  int tail = 0;
  // With padding off, this fails if a partial block is left over, so callers must pass whole
  // blocks.
  if (EVP_CipherFinal_ex(ctx.get(), dst + n, &tail) != 1) return Fail("cipher final failed");
  out.resize(static_cast<size_t>(n) + static_cast<size_t>(tail));
  return out;
}

}  // namespace

std::string PKCS7Pad(std::string_view data, size_t blockSize) {
  // Runs from 1 to blockSize, never 0: with 16-byte blocks, 5 bytes gain 11 bytes of value 11, and
  // a full 16 gain another 16. Unpadding relies on there always being a last byte to read.
  size_t n = blockSize - data.size() % blockSize;
  std::string out(data);
  out.append(n, static_cast<char>(n));
  return out;
}

Result<std::string> PKCS7Unpad(std::string_view data, size_t blockSize) {
  if (data.empty()) return Fail("data is empty");
  if (data.size() % blockSize != 0) return Fail("data is not a multiple of block size");
  auto n = static_cast<unsigned char>(data.back());
  // The bound also keeps the subtraction below from wrapping, as the data holds at least one
  // block.
  if (n == 0 || n > blockSize) return Fail("invalid padding");
  for (size_t i = data.size() - n; i < data.size(); ++i)
    if (static_cast<unsigned char>(data[i]) != n) return Fail("invalid padding");
  return std::string(data.substr(0, data.size() - n));
}

Result<std::string> Aes256CbcEncrypt(std::string_view key, std::string_view plaintext, std::string_view iv) {
  if (auto s = CheckKeyAndIv(key, iv); !s) return std::unexpected(s.error());
  return RunCbc(true, key, PKCS7Pad(plaintext, kAesBlockSize), iv);
}

Result<std::string> Aes256CbcDecrypt(std::string_view key, std::string_view ciphertext, std::string_view iv) {
  if (auto s = CheckKeyAndIv(key, iv); !s) return std::unexpected(s.error());
  // Empty ciphertext passes this test and is refused later by PKCS7Unpad.
  if (ciphertext.size() % kAesBlockSize != 0) return Fail("cipherText is not a multiple of the block size");
  auto plain = RunCbc(false, key, ciphertext, iv);
  if (!plain) return plain;
  return PKCS7Unpad(*plain, kAesBlockSize);
}

// Returns a copy, so the lock is not held while the cipher runs, and a concurrent SetNewIv cannot
// change an IV in use.
std::string XlogEncrypt::currentIv() const {
  std::lock_guard lock(mu_);
  return iv_;
}

Result<std::string> XlogEncrypt::EncryptData(std::string_view plaintext) const {
  return Aes256CbcEncrypt(key_, plaintext, currentIv());
}

Result<std::string> XlogEncrypt::DecryptData(std::string_view ciphertext) const {
  return Aes256CbcDecrypt(key_, ciphertext, currentIv());
}

Status XlogEncrypt::SetNewIv(std::string_view iv) {
  // Checked before the lock is taken; a refused IV leaves the current one in place.
  if (iv.size() != kAesBlockSize) return Fail(fmt::format("IV length must be 16 bytes, got {}", iv.size()));
  std::lock_guard lock(mu_);
  iv_ = std::string(iv);
  return {};
}

}  // namespace xlog
