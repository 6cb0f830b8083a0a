// The OAuth token endpoints of the identity service, and the module's configuration.
#include <curl/curl.h>

#include <atomic>
#include <mutex>

#include <boost/json.hpp>

#include "config/config.hpp"
#include "logger/logger.hpp"
#include "utils/casdoor/casdoor.hpp"
#include "utils/casdoor/state.hpp"

namespace casdoor {

namespace {

// Holds the one State, which readers load as a snapshot and InitConfig swaps whole. As a
// function-local static it exists from first use, and until InitConfig runs its key is null, so
// VerifySignature refuses every token.
std::atomic<std::shared_ptr<const State>>& StateSlot() {
  static std::atomic<std::shared_ptr<const State>> slot{
      std::make_shared<const State>(State{{}, nullptr, NewTokenCache()})};
  return slot;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl calls this for each piece of the body as it arrives. Returning less than it was given
// makes libcurl abort the transfer, so PostTokenForm sees a failed perform.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  constexpr size_t kMaxAnswer = 1 << 20;
  // With 1,048,000 bytes held, a piece of 1,000 would make 1,049,000, over the 1,048,576 limit,
  // and is refused.
  if (body->size() + size * n > kMaxAnswer) return 0;  // no token answer is this large
  body->append(data, size * n);
  return size * n;
}

// Escapes names and values alike, so a secret such as a&b=c goes out as a%26b%3Dc and cannot split
// into two fields.
std::string FormEncode(CURL* curl, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    char* ek = curl_easy_escape(curl, k.data(), static_cast<int>(k.size()));
    char* ev = curl_easy_escape(curl, v.data(), static_cast<int>(v.size()));
    out += ek ? ek : "";
    out += '=';
    out += ev ? ev : "";
    curl_free(ek);
    curl_free(ev);
  }
  return out;
}

// POSTs the form and decodes the token answer. Errors never carry the form's values (the secret and the
// tokens are in it).
Result<OAuthToken> PostTokenForm(const ClientConfig& cfg, std::string_view path,
                                 const std::vector<std::pair<std::string, std::string>>& fields) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Fail("oauth2: cannot create the HTTP client");
  // Trailing slashes go because path begins with one: base/ and /api give base/api.
  std::string url = cfg.Endpoint;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;
  std::string form = FormEncode(curl.get(), fields);
  std::string body;
  std::unique_ptr<curl_slist, SlistFree> headers(
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
  // The append returns the list's head, so ownership leaves through release and comes back through
  // reset.
  headers.reset(curl_slist_append(headers.release(), "Accept: application/json"));
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // libcurl keeps only a pointer to this text, as it does for the header list, so both must
  // outlive the perform.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 30000L);
  // Keeps libcurl from using signals for its timeouts, which do not mix with several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  if (std::string ca = config::Get("SSL_CERT_FILE"); !ca.empty())
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
  CURLcode rc = curl_easy_perform(curl.get());
  // Covers transport failures only; an HTTP 400 still ends in CURLE_OK and is judged below.
  if (rc != CURLE_OK) return Fail(std::string("oauth2: cannot fetch token: ") + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);

  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object())
    return Fail("oauth2: cannot parse token answer (status " + std::to_string(status) + ")");
  const auto& o = v.as_object();
  auto text = [&](std::string_view k) {
    auto it = o.find(k);
    return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
  };
  // Comes before the status check, so a 400 with error invalid_grant reports that name instead of
  // a bare status. An error member fails the call even under status 200.
  if (o.contains("error")) {
    std::string desc = text("error_description");
    return Fail("oauth2: \"" + text("error") + "\"" + (desc.empty() ? "" : " \"" + desc + "\""));
  }
  if (status < 200 || status > 299)
    return Fail("oauth2: cannot fetch token: status " + std::to_string(status));
  OAuthToken t;
  t.AccessToken = text("access_token");
  t.RefreshToken = text("refresh_token");
  t.TokenType = text("token_type");
  // Both 3600 and 3600.0 give 3600; a fraction is cut off, and a missing or non-numeric value
  // leaves 0.
  if (auto it = o.find("expires_in"); it != o.end()) {
    if (it->value().is_int64())
      t.ExpiresIn = it->value().as_int64();
    else if (it->value().is_uint64())
      t.ExpiresIn = static_cast<int64_t>(it->value().as_uint64());
    else if (it->value().is_double())
      t.ExpiresIn = static_cast<int64_t>(it->value().as_double());
  }
  // Only the access token is required; the other fields may come back empty or 0.
  if (t.AccessToken.empty()) return Fail("oauth2: server response missing access_token");
  return t;
}

}  // namespace

// The returned pointer keeps its State alive even if InitConfig replaces it meanwhile.
std::shared_ptr<const State> CurrentState() {
  return StateSlot().load();
}

void InitConfig(ClientConfig cfg) {
  // The key is read before cfg is moved from. The fresh cache drops tokens verified with the
  // previous key.
  auto key = PublicKeyOfCertificate(cfg.Certificate);
  StateSlot().store(std::make_shared<const State>(State{std::move(cfg), std::move(key), NewTokenCache()}));
}

ClientConfig Config() {
  return CurrentState()->cfg;
}

Result<OAuthToken> Signin(std::string_view code, std::string_view /*state*/) {
  // Holding the snapshot keeps the cfg reference valid during the request.
  auto state = CurrentState();
  const ClientConfig& cfg = state->cfg;
  auto t = PostTokenForm(cfg, "/api/login/oauth/access_token",
                         {{"grant_type", "authorization_code"},
                          {"client_id", cfg.ClientId},
                          {"client_secret", cfg.ClientSecret},
                          {"code", std::string(code)}});
  if (!t) logger::Log().Error("GetOAuthToken() error", {logger::Err(t.error())});
  return t;
}

Result<OAuthToken> RefreshToken(std::string_view refreshToken) {
  auto state = CurrentState();
  const ClientConfig& cfg = state->cfg;
  auto t = PostTokenForm(cfg, "/api/login/oauth/refresh_token",
                         {{"grant_type", "refresh_token"},
                          {"refresh_token", std::string(refreshToken)},
                          {"scope", "read"},
                          {"client_id", cfg.ClientId},
                          {"client_secret", cfg.ClientSecret}});
  if (!t) logger::Log().Error("GetOAuthToken() error", {logger::Err(t.error())});
  return t;
}

}  // namespace casdoor
