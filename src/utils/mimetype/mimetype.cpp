/*
 * Finds a content type for a file name from its extension alone, without opening the file.
 * GetContentType takes the extension in lower case, asks the host's mime.types registries first,
 * then the built-in table, and falls back to a general binary type. Both lookups are
 * function-local statics, filled on first use and only read afterwards. Keys in both have a
 * leading dot and lower-case letters, which the lookups rely on.
 */
#include "utils/mimetype/mimetype.hpp"

#include <array>
#include <fstream>
#include <sstream>
#include <utility>

namespace mimetype {
namespace {

constexpr std::string_view kDefaultType = "application/octet-stream";
// The registries a Linux host keeps; each later file adds to and overrides the earlier ones.
constexpr std::array<const char*, 4> kRegistryFiles = {
    "/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"};

// Keys must be lower case with their dot, since GetContentType lowers the extension before it
// searches. Should an extension appear twice, the map built from this table keeps just one entry
// for it.
constexpr std::pair<std::string_view, std::string_view> kExtra[] = {
    {".txt", "text/plain; charset=utf-8"},
    {".log", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".tsv", "text/tab-separated-values"},
    {".css", "text/css"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".shtml", "text/html"},
    {".xml", "application/xml"},
    {".yaml", "application/x-yaml"},
    {".yml", "application/x-yaml"},
    {".js", "application/javascript"},
    {".mjs", "application/javascript"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".jsonld", "application/ld+json"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".webp", "image/webp"},
    {".bmp", "image/bmp"},
    {".ico", "image/x-icon"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".avif", "image/avif"},
    {".heif", "image/heif"},
    {".heic", "image/heic"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".aac", "audio/aac"},
    {".flac", "audio/flac"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".m4a", "audio/mp4"},
    {".mid", "audio/midi"},
    {".midi", "audio/midi"},
    {".mp4", "video/mp4"},
    {".mov", "video/quicktime"},
    {".avi", "video/x-msvideo"},
    {".wmv", "video/x-ms-wmv"},
    {".flv", "video/x-flv"},
    {".mkv", "video/x-matroska"},
    {".webm", "video/webm"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".zip", "application/zip"},
    {".rar", "application/vnd.rar"},
    {".tar", "application/x-tar"},
    {".gz", "application/gzip"},
    {".tgz", "application/gzip"},
    {".bz", "application/x-bzip"},
    {".bz2", "application/x-bzip2"},
    {".7z", "application/x-7z-compressed"},
    {".pdf", "application/pdf"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".go", "text/plain"},
    {".rs", "text/plain"},
    {".env", "text/plain"},
    {".ini", "text/plain"},
    {".py", "text/x-python"},
    {".java", "text/x-java-source"},
    {".c", "text/x-c"},
    {".h", "text/x-c"},
    {".cpp", "text/x-c++"},
    {".hpp", "text/x-c++"},
    {".php", "text/x-php"},
    {".sql", "application/sql"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".eot", "application/vnd.ms-fontobject"},
    {".psd", "image/vnd.adobe.photoshop"},
    {".ai", "application/postscript"},
    {".eps", "application/postscript"},
    {".exe", "application/vnd.microsoft.portable-executable"},
    {".bin", "application/octet-stream"},
    {".dll", "application/x-msdownload"},
    {".apk", "application/vnd.android.package-archive"},
    {".dmg", "application/x-apple-diskimage"},
    {".iso", "application/x-iso9660-image"},
    {".rtf", "application/rtf"},
    {".wasm", "application/wasm"},
    {".swf", "application/x-shockwave-flash"},
};
// Adding or removing an entry breaks the build until this count is changed with it, so the table
// cannot grow or shrink unnoticed.
static_assert(std::size(kExtra) == 92);

using Registry = std::unordered_map<std::string, std::string>;

// mime.types lines: a type, then its extensions without dots; "#" starts a comment.
void loadRegistryFile(const char* path, Registry& out) {
  // A registry that does not exist needs no special case: the stream fails to open, the first
  // getline fails, and nothing is added.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Cuts from the first "#" wherever it stands, so a comment after the extensions is not read as
    // more of them.
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string type, ext;
    // Skips blank lines and those that held only a comment.
    if (!(fields >> type)) continue;
    while (fields >> ext) {
      // Lowers ASCII letters only, independent of the locale and in the same way as
      // lowerExtension, so that keys and lookups agree.
      for (char& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      // "image/jpeg jpeg jpg" sets ".jpeg" and ".jpg". Plain assignment is what lets a later file
      // override an earlier one; a type without extensions adds nothing.
      out["." + ext] = type;
    }
  }
}

const Registry& hostRegistry() {
  // Initialisation of a local static is thread-safe and happens once, so the registries are read
  // at the first lookup and later edits to them go unseen until a restart.
  static const Registry registry = [] {
    Registry r;
    for (const char* path : kRegistryFiles) loadRegistryFile(path, r);
    return r;
  }();
  return registry;
}

// Searches backwards to the last dot and stops at a slash: "a/B.TAR.GZ" gives ".gz", ".env" gives
// ".env", and "dir.d/file" gives an empty string.
std::string lowerExtension(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') {
      std::string ext(name.substr(i - 1));
      for (char& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      return ext;
    }
  }
  return {};
}

}  // namespace

const std::unordered_map<std::string_view, std::string_view>& extraMIMETypes() {
  // The views point into kExtra, which has static storage, so nothing is copied and they stay
  // valid for the whole run.
  static const std::unordered_map<std::string_view, std::string_view> table(std::begin(kExtra),
                                                                            std::end(kExtra));
  return table;
}

// Expects the dot and lower case, as in ".png"; ext is not adjusted here. An empty result means
// that the host does not know it.
std::string hostTypeByExtension(std::string_view ext) {
  const Registry& r = hostRegistry();
  const auto it = r.find(std::string(ext));
  return it == r.end() ? std::string() : it->second;
}

std::string GetContentType(std::string_view name) {
  const std::string ext = lowerExtension(name);
  if (ext.empty()) return std::string(kDefaultType);
  // The host comes first, so the answer can differ between machines. Where mime.types lists
  // "text/plain txt", a .txt file gets "text/plain" and not the table's version with a charset.
  if (std::string host = hostTypeByExtension(ext); !host.empty()) return host;
  const auto& extra = extraMIMETypes();
  if (const auto it = extra.find(ext); it != extra.end()) return std::string(it->second);
  // Reached also for a name ending in a dot, whose extension is just "." and matches no table
  // entry.
  return std::string(kDefaultType);
}

}  // namespace mimetype
