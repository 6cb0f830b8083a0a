#pragma once
// Small JSON text writers used to encode snapshots: quoted strings and numbers written the way the stored
// snapshot data has always been written (HTML-safe escapes, invalid UTF-8 replaced, floats in the shortest
// form that reads back as the same single-precision value).
#include <charconv>
#include <string>
#include <string_view>

#include "domain/error.hpp"

namespace SnapFile::jsontext {

void AppendString(std::string& out, std::string_view s);
// NaN and the infinities have no JSON form and fail.
Status AppendFloat32(std::string& out, float v);

template <class Int>
void AppendInt(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace SnapFile::jsontext
