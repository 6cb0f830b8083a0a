// Choosing the extractor for a file: by its name, or by its first bytes.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

#include "logger/logger.hpp"
#include "utils/files/files.hpp"
#include "utils/files/fs_util.hpp"

namespace files {
namespace {

using detail::osError;

// The base name without its last three characters (".gz"); shorter names give "".
std::string withoutGz(const std::string& path) {
  // The last three characters go whatever they are: "data.tar.gz" gives "data.tar", and "x.tgz"
  // gives "x.".
  const std::string base = detail::baseName(path);
  return base.size() >= 3 ? base.substr(0, base.size() - 3) : std::string();
}

// Reads up to `buf.size()` bytes from the start of the file; fewer when the file is shorter.
Result<std::size_t> readPrefix(const std::string& path, std::span<char> buf) {
  detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(osError("open", path, errno));
  std::size_t got = 0;
  // A single read may return fewer bytes than asked for, so reading goes on until the buffer is
  // full or the file ends.
  while (got < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::string tempDir() {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

}  // namespace

// Works in two passes: the whole tar is first decompressed into a temporary file, which Untar then
// reads. The temporary directory therefore needs room for the uncompressed archive.
Status UntarGz(const std::string& src, const std::string& dest) {
  std::string name = detail::joinPath(tempDir(), "vorratb-temp-XXXXXX.tar");
  // mkstemps replaces the X characters inside name itself; 4 is the length of the ".tar" suffix
  // that follows them.
  const int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) return std::unexpected(osError("open", name, errno));
  ::close(fd);
  // Declared before the first step that can fail, so the temporary file is removed on each return
  // below. It refers to name, which is declared earlier and so outlives it.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } removeTemp{name};
  if (auto st = Gunzip(src, name); !st) return st;
  return Untar(name, dest);
}

Status AutoExtract(const std::string& src, const std::string& dest) {
  const std::string_view ext = detail::extension(src);
  const std::string stem = withoutGz(src);
  // Must precede the plain ".gz" case, which would only decompress "a.tar.gz" to "a.tar" and not
  // unpack it.
  if (ext == ".gz" && stem.ends_with(".tar")) return UntarGz(src, dest);
  if (ext == ".tgz") return UntarGz(src, dest);
  if (ext == ".zip") return Unzip(src, dest);
  if (ext == ".tar") return Untar(src, dest);
  if (ext == ".gz") return Gunzip(src, detail::joinPath(dest, stem));
  logger::Log().Info("未知扩展名，尝试魔数检测");
  return detectByMagic(src, dest);
}

Status detectByMagic(const std::string& src, const std::string& dest) {
  std::array<char, 6> magic{};
  auto got = readPrefix(src, magic);
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return Fail("EOF");
  // Limited to the bytes actually read, so a three-byte file cannot match the four-byte ZIP
  // signature.
  const std::string_view head(magic.data(), *got);
  if (head.starts_with(std::string_view("PK\x03\x04", 4))) return Unzip(src, dest);
  if (head.starts_with("\x1f\x8b")) {
    const std::string copy = src + ".tmp";
    if (auto st = Gunzip(src, copy); !st) return st;
    // A tar header carries "ustar" at offset 257, so 257 + 5 = 262 bytes are enough. That mark is
    // visible only after decompression, hence the copy.
    std::array<char, 262> header{};  // bytes past the end of the copy stay zero
    if (auto read = readPrefix(copy, header); !read) return std::unexpected(read.error());
    // UntarGz starts again from src, so a compressed tar is decompressed twice on this path.
    if (std::string_view(header.data() + 257, 5) == "ustar") return UntarGz(src, dest);
    return Gunzip(src, detail::joinPath(dest, withoutGz(src)));
  }
  return Fail("无法识别文件类型: " + src);
}

}  // namespace files
