// Any bytes as an archive for each extractor. Besides memory errors it checks the one promise that matters
// for outside input: nothing is written outside the destination and no link is created.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "null_logs.hpp"
#include "utils/files/files.hpp"

namespace {

namespace fs = std::filesystem;

fs::path gRoot;  // this process's sandbox: in/ holds the input, out/ is the destination

void checkSandbox() {
  for (auto it = fs::recursive_directory_iterator(gRoot); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), gRoot);
    const std::string top = rel.begin()->string();
    if (it->is_symlink()) std::abort();
    if (top == "out") continue;
    if (rel == "in" || rel == "in/input" || rel == "in/input.tmp") continue;
    std::abort();  // something landed outside the destination
  }
}

void reset() {
  std::error_code ec;
  fs::remove_all(gRoot / "out", ec);
  fs::remove(gRoot / "in/input.tmp", ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::silenceLogs();
  std::string tmpl = (fs::temp_directory_path() / "vorra-fuzz-archive-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  gRoot = tmpl;
  fs::create_directories(gRoot / "in");
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(gRoot, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = (gRoot / "in/input").string();
  const std::string out = (gRoot / "out").string();
  std::ofstream(input, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  (void)files::Unzip(input, out);
  checkSandbox();
  reset();
  (void)files::Untar(input, out);
  checkSandbox();
  reset();
  fs::create_directories(out);
  (void)files::Gunzip(input, out + "/plain");
  checkSandbox();
  reset();
  (void)files::AutoExtract(input, out);  // no extension: chosen by the first bytes
  checkSandbox();
  reset();
  return 0;
}
