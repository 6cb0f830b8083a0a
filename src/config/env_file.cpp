/*
 * Turns env-format text into a map of keys to values. ReadEnvFile loads the whole file and hands
 * it to ParseEnv, which cuts it into lines, trims and splits each one, and passes the value part
 * through Unquote. Lines without a separator or a key are skipped without an error.
 */
#include "config/env_file.hpp"

#include <fstream>
#include <sstream>

namespace config {

namespace {

// Strips '\r' too, so files with CRLF line ends parse the same.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    v = v.substr(1, v.size() - 2);
    for (size_t i = 0; i < v.size(); ++i) {
      // Another escaped character stands for itself, which covers \" and \\. A lone backslash at
      // the end is kept.
      if (v[i] == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
      } else {
        out += v[i];
      }
    }
    return out;
  }
  // Unquoted: an inline comment starts at " #".
  if (size_t hash = v.find(" #"); hash != std::string_view::npos) v = Trim(v.substr(0, hash));
  return std::string(v);
}

}  // namespace

std::map<std::string, std::string, std::less<>> ParseEnv(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    // npos must be caught first: npos + 1 wraps to 0 and the loop would never end.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = Trim(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      // "KEY: value" is accepted as well.
      eq = line.find(':');
      if (eq == std::string_view::npos) continue;
    }
    std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) continue;
    // A repeated key keeps its last value.
    out[std::string(key)] = Unquote(Trim(line.substr(eq + 1)));
  }
  return out;
}

std::optional<std::map<std::string, std::string, std::less<>>> ReadEnvFile(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ParseEnv(ss.str());
}

}  // namespace config
