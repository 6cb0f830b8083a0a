#pragma once
// Settings, read once at start: built-in defaults, then an optional env-format file ("./.env", else
// "./config.env"), then the environment; a later source wins. Read-only after LoadConfig returns.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/error.hpp"

namespace config {

// The configuration record handed to the start-up steps.
struct Config {
  std::string AppEnv;
  std::string AppHost;  // APP_HOST: the address the HTTP API listens on ("localhost" unless set)
  std::string AppPort;
  std::string VorraEnergy;
  std::string VorraOss;
  std::string RedisAddr;
  std::string PostgresDSN;
  std::string MongoDSN;
  std::string MinIoEndpoint;
  std::string MinioAccessKey;
  std::string MinioSecretKey;
  std::string MinioBucketName;
  std::string InstanceID;  // INSTANCE_ID, by default the host name + "-" + APP_PORT
  // Whether INSTANCE_ID was set: the sign that several instances share the stores.
  bool InstanceIDExplicit = false;
};

// Where LoadConfig reads from; the defaults are the process's working directory and environment.
struct Sources {
  std::filesystem::path workDir = ".";
  std::function<std::optional<std::string>(std::string_view)> env;  // null: the process environment
};

// Loads every setting, fills the process-wide values below and returns the record.
Result<Config> LoadConfig(const Sources& sources = {});

// Any setting by key after LoadConfig (environment over file over default); "" when it has no value.
// Covers the settings outside `Config` too: VORRA_USER, VORRA_DOWNLOAD, XLOG_*, CASDOOR_*, SSL_CERT_FILE ...
std::string Get(std::string_view key);

// A duration setting in seconds, decimals allowed ("0.5"); `fallback` when it has no value. A value that is
// not a positive number of seconds is an error that names the key.
Result<std::chrono::milliseconds> Seconds(std::string_view key, std::chrono::milliseconds fallback);

// A count setting: a whole number from 1 to `max`; another value is an error that names the key.
Result<int> Count(std::string_view key, int max);

// A switch setting: "on", "off", or "auto"/no value (then `autoValue`); another value is an error that
// names the key.
Result<bool> OnOffAuto(std::string_view key, bool autoValue);

// Process-wide values read by the platform client. VORRA_PASSWORD() is the lower-case hex MD5 of the
// configured password; the plain password is never kept.
const std::string& APP_ENV();
const std::string& VORRA_ENERGY();
const std::string& VORRA_OSS();
const std::string& VORRA_USER();
const std::string& VORRA_PASSWORD();

// Lower-case hex MD5 digest of the bytes.
std::string Md5Hex(std::string_view data);

}  // namespace config
