/*
 * Resolves settings by key from the environment, an env-format file and built-in defaults.
 * LoadConfig gathers them into one Loaded snapshot, fills the Config record from it and then
 * publishes the snapshot through State(). Get and the typed readers on top of it (Seconds, Count,
 * OnOffAuto) look keys up in that snapshot, while the upper-case accessors return strings fixed at
 * load time. State() has no lock, so LoadConfig has to finish before other threads read settings.
 */
#include "config/config.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "config/env_file.hpp"

namespace config {

namespace {

// Built-in defaults. Keys without a default (the secrets and the required settings) are simply absent.
const std::map<std::string, std::string, std::less<>>& Defaults() {
  // std::less<> lets find() take a string_view without building a std::string for each lookup.
  static const std::map<std::string, std::string, std::less<>> d = {
      {"APP_ENV", "dev"},
      {"APP_HOST", "localhost"},
      {"APP_PORT", "8080"},
      {"REDIS_ADDR", "localhost:6379"},
      {"POSTGRES_DSN", "host=localhost port=5432 user=vorra_toolbox dbname=vorra_toolbox_db sslmode=disable"},
      {"MONGO_DSN", "mongodb://localhost:27017/VorraToolboxDbDev"},
      {"MINIO_ENDPOINT", "localhost:9198"},
      {"MINIO_BUCKET_NAME", "vorra-toolbox"},
      {"CASDOOR_ORGANIZATION", "organization_ostrel_toolbox"},
      {"CASDOOR_APPLICATION", "app-ostrel-toolbox"},
      {"XLOG_PORT", "9099"},
      {"PLATFORM_TIMEOUT_SECONDS", "180"},
      {"DEVICE_LEASE_SECONDS", "90"},
      {"DEVICE_CALL_POLL_SECONDS", "60"},
      {"BATCH_SITE_CONCURRENCY", "4"},
  };
  return d;
}

// Holds the environment reader rather than a copy of the environment, so Get asks it again on each
// call. The strings below are resolved once, which gives the accessors something stable to return
// by reference.
struct Loaded {
  std::map<std::string, std::string, std::less<>> fileValues;
  std::function<std::optional<std::string>(std::string_view)> env;
  std::string appEnv, vorraEnergy, vorraOss, vorraUser, vorraPassword;
};

// Written once by LoadConfig before any other thread starts; read-only afterwards.
std::unique_ptr<const Loaded>& State() {
  static std::unique_ptr<const Loaded> s;
  return s;
}

// Only an unset variable gives nullopt; one set to nothing gives "". The key is copied because
// getenv needs a terminating NUL, which a string_view does not promise.
std::optional<std::string> ProcessEnv(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The first source that has the key wins, even with an empty value: APP_PORT set to nothing in the
// environment gives "", not the file's port or 8080.
std::string Lookup(const Loaded& l, std::string_view key) {
  if (auto v = l.env(key)) return *v;
  if (auto it = l.fileValues.find(key); it != l.fileValues.end()) return it->second;
  if (auto it = Defaults().find(key); it != Defaults().end()) return it->second;
  return {};
}

// The host name, or "localhost" when it cannot be read.
std::string HostName() {
  // The buffer is zeroed and one byte longer than the size passed on, so the name ends in a NUL
  // even if it was cut short.
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf.data();
}

const std::string& Empty() {
  static const std::string e;
  return e;
}

}  // namespace

// Writes two digits per byte, high half first, so the byte 0x0a becomes "0a" and an MD5 digest
// gives 32 characters.
std::string Md5Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<size_t>(len) * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

Result<Config> LoadConfig(const Sources& sources) {
  auto loaded = std::make_unique<Loaded>();
  loaded->env = sources.env ? sources.env : ProcessEnv;

  bool found = false;
  for (const char* name : {"./.env", "./config.env"}) {
    std::filesystem::path path = sources.workDir / name;
    auto values = ReadEnvFile(path);
    // The first readable file is used alone; the two are not merged. An existing but empty file
    // counts as found, since it parses to an empty map.
    if (!values) continue;
    loaded->fileValues = std::move(*values);
    std::printf("✅ Using config file: %s\n", name);
    found = true;
    break;
  }
  if (!found) std::printf("⚠️ No config file found, using default values & environment variables\n");
  std::fflush(stdout);

  loaded->appEnv = Lookup(*loaded, "APP_ENV");
  loaded->vorraEnergy = Lookup(*loaded, "VORRA_ENERGY");
  loaded->vorraOss = Lookup(*loaded, "VORRA_OSS");
  loaded->vorraUser = Lookup(*loaded, "VORRA_USER");
  // Must come before the erase below, which removes the file's value that this digest may be made
  // from.
  loaded->vorraPassword = Md5Hex(Lookup(*loaded, "VORRA_PASSWORD"));
  // The plain password must not stay in memory longer than needed: drop it from the file values.
  loaded->fileValues.erase("VORRA_PASSWORD");

  Config c;
  c.AppEnv = loaded->appEnv;
  c.AppHost = Lookup(*loaded, "APP_HOST");
  c.AppPort = Lookup(*loaded, "APP_PORT");
  c.VorraEnergy = loaded->vorraEnergy;
  c.VorraOss = loaded->vorraOss;
  c.RedisAddr = Lookup(*loaded, "REDIS_ADDR");
  c.PostgresDSN = Lookup(*loaded, "POSTGRES_DSN");
  c.MongoDSN = Lookup(*loaded, "MONGO_DSN");
  c.MinIoEndpoint = Lookup(*loaded, "MINIO_ENDPOINT");
  c.MinioAccessKey = Lookup(*loaded, "MINIO_ACCESS_KEY");
  c.MinioSecretKey = Lookup(*loaded, "MINIO_SECRET_KEY");
  c.MinioBucketName = Lookup(*loaded, "MINIO_BUCKET_NAME");
  c.InstanceID = Lookup(*loaded, "INSTANCE_ID");
  // Taken before the fallback fills InstanceID, or it would be true every time. Host "alpha" with
  // port 8080 gives the fallback "alpha-8080".
  c.InstanceIDExplicit = !c.InstanceID.empty();
  if (c.InstanceID.empty()) c.InstanceID = HostName() + "-" + c.AppPort;

  // Comes last: `loaded` is null after the move, so every lookup through it has to stand above.
  State() = std::move(loaded);
  return c;
}

std::string Get(std::string_view key) {
  const auto& s = State();
  if (!s) {
    // Before LoadConfig (tools, tests): the environment and the defaults.
    Loaded l;
    l.env = ProcessEnv;
    return key == "VORRA_PASSWORD" ? Md5Hex(Lookup(l, key)) : Lookup(l, key);
  }
  // Lookup cannot serve this key: the file's value was erased at load, and an environment value
  // would come back in plain text.
  if (key == "VORRA_PASSWORD") return s->vorraPassword;
  return Lookup(*s, key);
}

Result<std::chrono::milliseconds> Seconds(std::string_view key, std::chrono::milliseconds fallback) {
  const std::string v = Get(key);
  if (v.empty()) return fallback;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  char* end = nullptr;
  const double secs = std::strtod(v.c_str(), &end);
  // At most a year: beyond that the value is a slip, and milliseconds stay far from overflowing.
  if (end == v.c_str() || *end != '\0' || errno != 0 || !std::isfinite(secs) || secs <= 0 || secs > 31536000)
    return Fail(std::string(key) + " must be a positive number of seconds, not \"" + v + "\"");
  // "0.5" gives 500 ms; "0.0004" rounds to 0 and is refused below, so a caller does not get a zero
  // duration from a setting.
  const auto d = std::chrono::milliseconds(std::llround(secs * 1000));
  if (d.count() == 0) return Fail(std::string(key) + " must be at least a millisecond, not \"" + v + "\"");
  return d;
}

// There is no fallback, so a key without a value is an error. from_chars takes no leading blank or
// plus sign, and the end check refuses "4x".
Result<int> Count(std::string_view key, int max) {
  const std::string v = Get(key);
  int n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 1 || n > max)
    return Fail(std::string(key) + " must be a whole number from 1 to " + std::to_string(max) + ", not \"" +
                v + "\"");
  return n;
}

Result<bool> OnOffAuto(std::string_view key, bool autoValue) {
  const std::string v = Get(key);
  if (v.empty() || v == "auto") return autoValue;
  if (v == "on") return true;
  if (v == "off") return false;
  return Fail(std::string(key) + " must be on, off or auto, not \"" + v + "\"");
}

// Like the accessors below, gives "" before LoadConfig; afterwards the reference points into the
// snapshot, and another LoadConfig would invalidate it.
const std::string& APP_ENV() {
  return State() ? State()->appEnv : Empty();
}
const std::string& VORRA_ENERGY() {
  return State() ? State()->vorraEnergy : Empty();
}
const std::string& VORRA_OSS() {
  return State() ? State()->vorraOss : Empty();
}
const std::string& VORRA_USER() {
  return State() ? State()->vorraUser : Empty();
}
const std::string& VORRA_PASSWORD() {
  return State() ? State()->vorraPassword : Empty();
}

}  // namespace config
