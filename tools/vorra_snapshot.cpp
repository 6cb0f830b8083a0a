// vorra-snapshot FILE...: prints, for each alarm snapshot file, one JSON line
//   {"file": <path as given>, "snapshots": [<each snapshot in its stored JSON form>], "error": null | <text>}
// and exits 1 when any file failed (the snapshots decoded before a failure are still printed).
#include <cstdio>
#include <string>

#include "function/SnapFile/json_text.hpp"
#include "function/SnapFile/parser.hpp"

namespace {

// Parses one file and writes its line; false when the file failed.
bool report(const char* path) {
  SnapFile::ParserAlarmSnapshot parser;
  parser.FilePath = path;
  parser.Progress = stderr;  // standard output carries only the JSON lines
  Status status = parser.ParserSnapFile();

  std::string line = "{\"file\":";
  SnapFile::jsontext::AppendString(line, path);
  line += ",\"snapshots\":[";
  for (std::size_t i = 0; i < parser.SnapJson.size(); ++i) {
    auto text = SnapFile::Marshal(parser.SnapJson[i]);
    if (!text) {
      // A value JSON cannot hold ends this file like a decoding failure.
      if (status) status = std::unexpected(text.error());
      break;
    }
    if (i) line += ',';
    line += *text;
  }
  line += "],\"error\":";
  if (status)
    line += "null";
  else
    SnapFile::jsontext::AppendString(line, status.error().message);
  line += "}\n";
  std::fputs(line.c_str(), stdout);
  return status.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: vorra-snapshot FILE...\n", stderr);
    return 2;
  }
  bool ok = true;
  for (int i = 1; i < argc; ++i) ok = report(argv[i]) && ok;
  std::fflush(stdout);
  return ok ? 0 : 1;
}
