// Any bytes as a snapshot file, and as stored snapshot JSON. Besides memory errors it checks that every
// snapshot the parser yields encodes to JSON that reads back, and that the reading form writes JSON that
// reads back too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "function/SnapFile/parser.hpp"
#include "null_logs.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::silenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SnapFile::ParserAlarmSnapshot parser;
  parser.FilePath = "fuzz-input";
  parser.Progress = nullptr;
  (void)parser.ParserSnapBytes({data, size});
  if (parser.FilePackage.size() != parser.SnapJson.size()) std::abort();
  for (const SnapFile::SnapJson& snap : parser.SnapJson) {
    auto text = SnapFile::Marshal(snap);
    if (text && !SnapFile::UnmarshalSnapJson(*text)) std::abort();
  }

  auto read = SnapFile::UnmarshalSnapJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (read) {
    auto written = SnapFile::Marshal(*read);
    if (!written || !SnapFile::UnmarshalSnapJson(*written)) std::abort();
  }
  return 0;
}
