#pragma once
// The service account's session with the Vorra platform, shared by every thread that calls it.
#include <cstdint>
#include <string>

#include "domain/error.hpp"
#include "domain/json_fields.hpp"

namespace vorra_pro {

struct LoginData {
  uint64_t userId = 0;
  std::string token;

  VT_JSON_FIELDS(LoginData, userId, token)
};

struct LoginPayload {
  std::string loginName;
  std::string password;  // lower-case hex MD5 of the account password
  int64_t type = 0;
  std::string lang;

  VT_JSON_FIELDS(LoginPayload, loginName, password, type, lang)
};

struct LoginResponse {
  int64_t code = 0;
  std::string msg;
  LoginData data;
  bool success = false;

  VT_JSON_FIELDS(LoginResponse, code, msg, data, success)
};

// A consistent copy of the login state: the user id and token always belong together.
LoginData LoginInfo();
// Replaces the login state as a whole (Login, and tests).
void SetLoginInfo(LoginData data);

// Logs in with the service account and stores the session; on failure the old session stays.
Status Login();
// The transport's re-login hook: logs in (ignoring failure) and returns the token now held.
std::string reLogin();
// Installs reLogin as the transport's re-login hook; once, at start-up.
void VorraHttpInit();

}  // namespace vorra_pro
