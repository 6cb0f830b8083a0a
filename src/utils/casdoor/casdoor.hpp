#pragma once
// The identity service's OAuth and JWT interface: exchange of a sign-in code for a token pair, refresh of
// a pair, and local verification of access tokens with the service's certificate.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.hpp"

namespace casdoor {

// The identity-service client configuration, set once at start-up.
struct ClientConfig {
  std::string Endpoint;  // base URL, e.g. https://id.example.com/casdoor
  std::string ClientId;
  std::string ClientSecret;  // never logged nor put in an error text
  std::string Certificate;   // PEM of the X.509 certificate whose key signs the tokens
  std::string OrganizationName;
  std::string ApplicationName;
};

// Installs the configuration (start-up). A certificate that does not parse makes every verification fail.
void InitConfig(ClientConfig cfg);
ClientConfig Config();

struct OAuthToken {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;  // seconds until the access token expires, as the service reports it
};

struct Role {
  std::string Owner, Name, DisplayName, Description;
  bool IsEnabled = false;
};

struct Permission {
  std::string Owner, Name, DisplayName, Description;
  std::vector<std::string> Actions;
  std::string Effect;
  bool IsEnabled = false;
};

// The verified claims of an access token.
struct Claims {
  std::string Owner, Name, DisplayName, Id;
  bool IsAdmin = false, IsForbidden = false, IsDeleted = false;
  std::vector<Role> Roles;
  std::vector<Permission> Permissions;
  std::vector<std::string> Groups;
  std::optional<int64_t> ExpiresAt, NotBefore, IssuedAt;  // Unix seconds
  std::string AccessToken;                                // the token text the claims came from
};

// The exchange of a sign-in code and state for a token pair.
Result<OAuthToken> Signin(std::string_view code, std::string_view state);
// A new token pair for a refresh token.
Result<OAuthToken> RefreshToken(std::string_view refreshToken);
// Verifies signature (RS256, RS512, ES256, ES512 with the certificate's key) and time claims.
// The claims are shared with the cache of verified tokens, so a token seen before costs no copy.
Result<std::shared_ptr<const Claims>> ParseJwtToken(std::string_view token);

// The expiry claim of a JWT read without verifying it; none when the token carries none or is not a JWT.
std::optional<int64_t> UnverifiedExpiry(std::string_view token);

}  // namespace casdoor
