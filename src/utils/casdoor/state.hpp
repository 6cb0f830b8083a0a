#pragma once
// Module state of the identity-service client: the configuration, the certificate's public key and the
// cache of verified tokens. Replaced as a whole by InitConfig.
#include <openssl/evp.h>

#include <memory>

#include "utils/casdoor/casdoor.hpp"

namespace casdoor {

class TokenCache;

struct State {
  ClientConfig cfg;
  std::shared_ptr<EVP_PKEY> key;  // null when the certificate does not parse
  std::shared_ptr<TokenCache> cache;
};

std::shared_ptr<const State> CurrentState();
std::shared_ptr<EVP_PKEY> PublicKeyOfCertificate(std::string_view pem);
std::shared_ptr<TokenCache> NewTokenCache();

}  // namespace casdoor
