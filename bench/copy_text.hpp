#pragma once
// PostgreSQL COPY text format for the database benchmarks' reference runs.
#include <string>
#include <string_view>

namespace benchcopy {

// One column value: backslash, tab, newline and carriage return escaped.
inline void AppendField(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace benchcopy
