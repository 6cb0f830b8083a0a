// Local verification of the identity service's JWTs with OpenSSL, and a cache of verified tokens so that a
// token seen before costs a lookup instead of a signature check.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include <boost/json.hpp>

#include "utils/casdoor/casdoor.hpp"
#include "utils/casdoor/state.hpp"

namespace casdoor {

namespace {

// Split applies this limit before anything is decoded, which bounds the work spent on a token not
// yet verified.
constexpr size_t kMaxTokenBytes = size_t{16} * 1024;

// Gathers 6 bits per character and emits a byte whenever 8 are there. For "eyJ" the values 30, 50
// and 9 make 18 bits: the bytes 0x7B and 0x22, with 2 bits left over and dropped.
Result<std::string> Base64UrlDecode(std::string_view in) {
  static const auto table = [] {
    std::array<int16_t, 256> t{};
    // Bytes outside the URL alphabet stay at -1, among them the + and / of plain base64.
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int16_t>(i);
    return t;
  }();
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // One character beyond a group of four carries only 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return Fail("token is malformed: illegal base64 data");
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    int v = table[c];
    if (v < 0) return Fail("token is malformed: illegal base64 data");
    // Bits already emitted are shifted out at the top of the unsigned value; only the lowest
    // `bits` of them still count.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Views into the caller's token, valid only as long as its text is.
struct Parts {
  std::string_view header, payload, signature, signingInput;
};

// Requires exactly two dots. For "h.p.s" they are at 1 and 3, which gives h, p and s, and the
// signing input "h.p": the signature covers the encoded text, not the decoded JSON.
Result<Parts> Split(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return Fail("token is malformed");
  size_t a = token.find('.');
  if (a == std::string_view::npos)
    return Fail("token is malformed: token contains an invalid number of segments");
  size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos)
    return Fail("token is malformed: token contains an invalid number of segments");
  return Parts{token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1), token.substr(0, b)};
}

Result<boost::json::object> DecodeObject(std::string_view part) {
  auto raw = Base64UrlDecode(part);
  if (!raw) return std::unexpected(raw.error());
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*raw, ec);
  if (ec || !v.is_object()) return Fail("token is malformed: could not JSON decode segment");
  return std::move(v.as_object());
}

// A fractional date is cut to whole seconds; a missing or non-numeric claim gives none.
std::optional<int64_t> NumericDate(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->value().is_int64()) return it->value().as_int64();
  if (it->value().is_uint64()) return static_cast<int64_t>(it->value().as_uint64());
  if (it->value().is_double()) return static_cast<int64_t>(it->value().as_double());
  return std::nullopt;
}

std::string Str(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

// Only a JSON true counts; the text "true" or the number 1 reads as false.
bool Bool(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().as_bool();
}

std::vector<std::string> Strings(const boost::json::object& o, std::string_view key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_array()) return out;
  for (const auto& v : it->value().as_array())
    if (v.is_string()) out.emplace_back(v.as_string());
  return out;
}

// The pointers lead into o, so they must not outlive it. Elements that are not objects are
// skipped.
std::vector<const boost::json::object*> Objects(const boost::json::object& o, std::string_view key) {
  std::vector<const boost::json::object*> out;
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_array()) return out;
  for (const auto& v : it->value().as_array())
    if (v.is_object()) out.push_back(&v.as_object());
  return out;
}

// Wrongly typed or missing members become empty or false instead of failing the token. The token
// text is copied, so the claims can stay in the cache after the caller's view is gone.
Claims ClaimsOf(const boost::json::object& p, std::string_view token) {
  Claims c;
  c.Owner = Str(p, "owner");
  c.Name = Str(p, "name");
  c.DisplayName = Str(p, "displayName");
  c.Id = Str(p, "id");
  c.IsAdmin = Bool(p, "isAdmin");
  c.IsForbidden = Bool(p, "isForbidden");
  c.IsDeleted = Bool(p, "isDeleted");
  for (const auto* r : Objects(p, "roles"))
    c.Roles.push_back({Str(*r, "owner"), Str(*r, "name"), Str(*r, "displayName"), Str(*r, "description"),
                       Bool(*r, "isEnabled")});
  for (const auto* r : Objects(p, "permissions"))
    c.Permissions.push_back({Str(*r, "owner"), Str(*r, "name"), Str(*r, "displayName"),
                             Str(*r, "description"), Strings(*r, "actions"), Str(*r, "effect"),
                             Bool(*r, "isEnabled")});
  c.Groups = Strings(p, "groups");
  c.ExpiresAt = NumericDate(p, "exp");
  c.NotBefore = NumericDate(p, "nbf");
  c.IssuedAt = NumericDate(p, "iat");
  c.AccessToken = std::string(token);
  return c;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Expiry is exclusive and the other two bounds inclusive: at 1000, exp 1000 is expired while nbf
// 1000 is valid. There is no leeway, so a clock running behind the service's can refuse a token
// just issued. An absent claim is not checked.
Status CheckTimes(const Claims& c, int64_t now) {
  if (c.ExpiresAt && now >= *c.ExpiresAt) return Fail("token has invalid claims: token is expired");
  if (c.NotBefore && now < *c.NotBefore) return Fail("token has invalid claims: token is not valid yet");
  if (c.IssuedAt && now < *c.IssuedAt) return Fail("token has invalid claims: token used before issued");
  return {};
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// JWS carries an ECDSA signature as r || s of fixed width; OpenSSL verifies the DER form.
Result<std::string> EcdsaToDer(std::string_view raw, size_t width) {
  // Each half has the full width, leading zeros included: 64 bytes in all for ES256, 132 for
  // ES512.
  if (raw.size() != 2 * width) return Fail("token signature is invalid");
  std::unique_ptr<BIGNUM, BnFree> r(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(width), nullptr));
  std::unique_ptr<BIGNUM, BnFree> s(BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + width,
                                              static_cast<int>(width), nullptr));
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. Until then the smart pointers must
  // keep them, and afterwards they must let go, or both sides would free the numbers.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
    return Fail("token signature is invalid");
  static_cast<void>(r.release());  // owned by sig now
  static_cast<void>(s.release());
  // The first call only measures; the second writes and advances the pointer it is given, hence
  // the separate p.
  int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return Fail("token signature is invalid");
  std::string der(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_ECDSA_SIG(sig.get(), &p);
  return der;
}

struct Method {
  const EVP_MD* md;
  bool ec;
  int curveNid;  // for EC keys
  size_t width;  // bytes of r and of s
};

// The closed list of accepted algorithms. Any other name, such as none or HS256, gives no method,
// and ParseJwtToken refuses the token before using the key.
std::optional<Method> MethodFor(std::string_view alg) {
  if (alg == "RS256") return Method{EVP_sha256(), false, 0, 0};
  if (alg == "RS512") return Method{EVP_sha512(), false, 0, 0};
  if (alg == "ES256") return Method{EVP_sha256(), true, NID_X9_62_prime256v1, 32};
  // A 521-bit number needs 66 bytes, as 65 hold only 520 bits.
  if (alg == "ES512") return Method{EVP_sha512(), true, NID_secp521r1, 66};
  return std::nullopt;
}

// Checks that the key suits the algorithm named in the token's header before decoding the
// signature, then verifies over the signing input.
Status VerifySignature(EVP_PKEY* key, const Method& m, std::string_view signingInput,
                       std::string_view sigPart) {
  if (key == nullptr) return Fail("token signature is invalid: no verification key");
  int type = EVP_PKEY_get_base_id(key);
  // The first test catches an EC key with an RS method and the reverse; the second catches keys
  // that are neither EC nor RSA.
  if (m.ec != (type == EVP_PKEY_EC) || (!m.ec && type != EVP_PKEY_RSA))
    return Fail("token signature is invalid: key is of invalid type");
  if (m.ec) {
    char curve[64] = {0};
    size_t len = 0;
    // The curve must match too: ES512 with a P-256 key stops here.
    if (EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &len) != 1 ||
        OBJ_sn2nid(curve) != m.curveNid)
      return Fail("token signature is invalid: key is of invalid type");
  }
  auto raw = Base64UrlDecode(sigPart);
  if (!raw) return std::unexpected(raw.error());
  std::string sig = std::move(*raw);
  if (m.ec) {
    auto der = EcdsaToDer(sig, m.width);
    if (!der) return std::unexpected(der.error());
    sig = std::move(*der);
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, m.md, nullptr, key) != 1)
    return Fail("token signature is invalid");
  // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors, so only
  // 1 may pass.
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size());
  if (ok != 1) return Fail("token signature is invalid: verification error");
  return {};
}

}  // namespace

// Verified tokens by their whole text. Bounded: when full, expired entries go, and if that frees nothing
// the cache starts over.
class TokenCache {
 public:
  // Readers share the lock. The returned pointer keeps the claims alive if Put evicts the entry,
  // and since an expired entry can still be found, the caller checks the times again.
  std::shared_ptr<const Claims> Find(std::string_view token) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(token);
    return it == map_.end() ? nullptr : it->second;
  }
  void Put(std::shared_ptr<const Claims> c) {
    std::unique_lock lock(mu_);
    if (map_.size() >= kMaxEntries) {
      int64_t now = NowSeconds();
      // Claims without an expiry survive this sweep, so a cache full of them is emptied by the
      // clear below.
      std::erase_if(map_,
                    [&](const auto& kv) { return kv.second->ExpiresAt && now >= *kv.second->ExpiresAt; });
      if (map_.size() >= kMaxEntries) map_.clear();
    }
    // std::move is only a cast here, so c still points to the claims when the key is read. If two
    // threads verified the same token, the entry already present stays.
    map_.emplace(c->AccessToken, std::move(c));
  }

 private:
  static constexpr size_t kMaxEntries = 10000;
  // Looked up by the header's view of the token, without a copy of it.
  struct TokenHash {
    using is_transparent = void;
    // Stored strings and looked-up views both hash as views, so equal text gives equal hashes, as
    // lookup without a copy requires.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Claims>, TokenHash, std::equal_to<>> map_;
};

// Tries the cache first, then splits the token, verifies its signature, reads the claims and
// checks their times. A token that fails any step is not cached.
Result<std::shared_ptr<const Claims>> ParseJwtToken(std::string_view token) {
  // Key and cache come from one snapshot, so a token verified while InitConfig runs lands in the
  // cache that belongs to its key.
  std::shared_ptr<const State> state = CurrentState();
  int64_t now = NowSeconds();
  if (auto hit = state->cache->Find(token)) {
    // The signature need not be checked again, but the token may have expired since it was cached.
    if (auto s = CheckTimes(*hit, now); !s) return std::unexpected(s.error());
    return hit;
  }
  auto parts = Split(token);
  if (!parts) return std::unexpected(parts.error());
  auto header = DecodeObject(parts->header);
  if (!header) return std::unexpected(header.error());
  std::string alg = Str(*header, "alg");
  auto method = MethodFor(alg);
  if (!method) return Fail("unsupported signing method: " + alg);
  if (auto s = VerifySignature(state->key.get(), *method, parts->signingInput, parts->signature); !s)
    return std::unexpected(s.error());
  // Decoded only after the signature holds, so no claim of an unverified token is used.
  auto payload = DecodeObject(parts->payload);
  if (!payload) return std::unexpected(payload.error());
  auto claims = std::make_shared<const Claims>(ClaimsOf(*payload, token));
  if (auto s = CheckTimes(*claims, now); !s) return std::unexpected(s.error());
  state->cache->Put(claims);
  return claims;
}

// The signature is ignored and a past expiry is still returned, so the value is a hint and never
// proof that the token is valid.
std::optional<int64_t> UnverifiedExpiry(std::string_view token) {
  auto parts = Split(token);
  if (!parts) return std::nullopt;
  auto payload = DecodeObject(parts->payload);
  if (!payload) return std::nullopt;
  return NumericDate(*payload, "exp");
}

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

// Reads the first certificate in the text. The BIO uses pem's bytes in place, and the explicit
// size means the view needs no closing NUL.
std::shared_ptr<EVP_PKEY> PublicKeyOfCertificate(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return nullptr;
  // X509_get_pubkey returns a reference of its own, so the key outlives cert. If it fails, the
  // pointer holds null, which VerifySignature reports as a missing key.
  return std::shared_ptr<EVP_PKEY>(X509_get_pubkey(cert.get()), EVP_PKEY_free);
}

// Callers that know TokenCache only by its forward declaration create one through this function.
std::shared_ptr<TokenCache> NewTokenCache() {
  return std::make_shared<TokenCache>();
}

}  // namespace casdoor
