/*
 * Creates directories on demand and lists directory trees. ListFiles checks the root and hands it
 * to walk, which appends paths to one shared vector and recurses through the sorted names of each
 * directory.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "utils/files/files.hpp"
#include "utils/files/fs_util.hpp"

namespace files {
namespace {

using detail::osError;

Result<std::vector<std::string>> sortedNames(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return std::unexpected(osError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  if (errno != 0) return std::unexpected(osError("readdir", dir, errno));
  // Plain byte order: "10" comes before "9", and "B" before "a".
  std::sort(names.begin(), names.end());
  return names;
}

Status walk(const std::string& path, const struct stat& info, bool onlyFiles, std::vector<std::string>& out) {
  const bool isDir = S_ISDIR(info.st_mode);
  // A directory is added before its children. For r holding a/x and b the result is r, r/a, r/a/x,
  // r/b, or just r/a/x, r/b with onlyFiles.
  if (!(onlyFiles && isDir)) out.push_back(path);
  if (!isDir) return {};
  auto names = sortedNames(path);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const std::string child = detail::joinPath(path, name);
    struct stat st {};
    // lstat does not follow links, so a link to a directory is listed like a file and never
    // entered, which rules out link cycles.
    if (::lstat(child.c_str(), &st) != 0) return std::unexpected(osError("lstat", child, errno));
    if (auto r = walk(child, st, onlyFiles, out); !r) return r;
  }
  return {};
}

}  // namespace

Status CheckAndCreateDir(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to an existing directory is enough.
  if (::stat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return std::unexpected(osError("stat", path, errno));
  return detail::mkdirAll(path, 0755);
}

std::pair<std::vector<std::string>, Status> ListFiles(const std::string& root, bool onlyFiles) {
  std::vector<std::string> out;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0)
    return {std::move(out), std::unexpected(osError("lstat", root, errno))};
  Status status = walk(root, st, onlyFiles, out);
  return {std::move(out), std::move(status)};
}

}  // namespace files
