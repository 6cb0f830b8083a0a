#pragma once
// Reader of env-format files: KEY=VALUE lines, "#" comments, an optional "export " prefix, values in
// single quotes (taken literally) or double quotes (with \n, \t, \" and \\ escapes), and inline comments
// after unquoted values.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace config {

// The file's values, or none when it cannot be read.
std::optional<std::map<std::string, std::string, std::less<>>> ReadEnvFile(const std::filesystem::path& path);
std::map<std::string, std::string, std::less<>> ParseEnv(std::string_view text);

}  // namespace config
