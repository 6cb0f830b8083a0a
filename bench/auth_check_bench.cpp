// The access check's token verification: a token seen before, a new token, and the bare RS256 signature
// check of OpenSSL as the reference, in one run. bench/auth_check.sh adds `openssl speed rsa2048`.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "utils/casdoor/casdoor.hpp"

namespace {

// Packs bytes into a bit accumulator and emits a character for each full 6 bits, without '='
// padding, as a JWT needs. The byte 0xFF gives '_' from its top six bits; the two bits left over
// are shifted up by four to 48, which gives 'w'. The accumulator may wrap on long input, because
// only its low bits are read.
std::string B64Url(const unsigned char* p, size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  return out;
}
std::string B64Url(const std::string& s) {
  return B64Url(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

struct Fixture {
  std::shared_ptr<EVP_PKEY> key;
  std::vector<std::string> tokens;  // distinct valid tokens
  std::string signingInput, signature;

  Fixture() {
    // The shared_ptr owns the key; raw stays a borrowed pointer for the certificate calls below.
    EVP_PKEY* raw = EVP_RSA_gen(2048);
    key.reset(raw, EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // X.509 versions are stored counting from zero, so 2 means version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), raw);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1,
                               -1, 0);
    // Issuer equals subject, so the certificate is self-signed. The signature covers the fields
    // set above, so signing has to come after them.
    X509_set_issuer_name(cert.get(), name);
    X509_sign(cert.get(), raw, EVP_sha256());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* pem = nullptr;
    // pem points into the BIO's own buffer and is not null-terminated, hence the string built from
    // pointer and length while bio is still alive.
    long len = BIO_get_mem_data(bio.get(), &pem);
    // The verifier is given the certificate of the key that signs the tokens below; a token signed
    // by another key would not match it.
    casdoor::InitConfig(
        {"https://127.0.0.1:1", "id", "secret", std::string(pem, static_cast<size_t>(len)), "org", "app"});

    long now = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The user name carries the index, so no two payloads, and so no two tokens, are alike.
    for (int i = 0; i < 20000; ++i) {
      std::string payload =
          "{\"owner\":\"org\",\"name\":\"user" + std::to_string(i) +
          "\",\"roles\":[{\"name\":\"ops\",\"isEnabled\":true}],\"iat\":" + std::to_string(now) +
          ",\"exp\":" + std::to_string(now + 3600) + "}";
      std::string input = B64Url(std::string(R"({"alg":"RS256","typ":"JWT"})")) + "." + B64Url(payload);
      std::string sig = Sign(input);
      // The first token's input and raw signature are kept for the bare OpenSSL check, which takes
      // the signature before base64url encoding.
      if (i == 0) {
        signingInput = input;
        signature = sig;
      }
      tokens.push_back(input + "." + B64Url(sig));
    }
  }

  // Signs in two calls: the first, with a null buffer, reports the largest signature size, the
  // second fills the buffer and sets n to the length used.
  std::string Sign(const std::string& input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
    size_t n = 0;
    EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string sig(n, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(n);
    return sig;
  }
};

// Built on the first call and then shared by the benchmarks, so the 20,000 signatures are made
// once per process.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_TokenSeenBefore(benchmark::State& state) {
  const std::string& token = F().tokens[0];
  // This call shows the token to the verifier before the timed loop, so the loop measures only
  // repeats.
  if (!casdoor::ParseJwtToken(token)) state.SkipWithError("token refused");
  for (auto _ : state) benchmark::DoNotOptimize(casdoor::ParseJwtToken(token));
}

void BM_NewToken(benchmark::State& state) {
  // Every iteration verifies a token the cache has not seen (the tokens outnumber the iterations run).
  size_t i = 1;
  for (auto _ : state) {
    if (i == F().tokens.size()) {
      state.SkipWithError("ran out of fresh tokens");
      break;
    }
    benchmark::DoNotOptimize(casdoor::ParseJwtToken(F().tokens[i++]));
  }
}

// The context is created and initialised within the loop, so the figure covers a whole
// verification and not just the RSA step.
void BM_OpenSslRs256Verify(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, f.key.get());
    benchmark::DoNotOptimize(EVP_DigestVerify(
        ctx.get(), reinterpret_cast<const unsigned char*>(f.signature.data()), f.signature.size(),
        reinterpret_cast<const unsigned char*>(f.signingInput.data()), f.signingInput.size()));
  }
}

BENCHMARK(BM_TokenSeenBefore);
// The count is fixed because each iteration uses up a token: indexes 1 to 15,000 fit within the
// 19,999 tokens left beside token 0.
BENCHMARK(BM_NewToken)->Iterations(15000);
BENCHMARK(BM_OpenSslRs256Verify);

}  // namespace

BENCHMARK_MAIN();
