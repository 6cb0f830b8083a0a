#pragma once
// Archive and file helpers: extraction of ZIP, tar, gzip and gzip-compressed tar files (chosen by name or
// by the file's first bytes), directories, listings and plain downloads.
//
// Extraction streams each member from the archive into its target file, never holding a member whole in
// memory. No entry is written outside the destination: absolute names and names with a ".." component are
// refused, links are never created (so no later entry can be led outside through one), and an existing
// symbolic link below the destination is not followed.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "domain/error.hpp"

namespace files {

Status Unzip(const std::string& src, const std::string& dest);
Status Untar(const std::string& src, const std::string& dest);
// Decompresses one gzip file into `target` (created or truncated).
Status Gunzip(const std::string& src, const std::string& target);
Status UntarGz(const std::string& src, const std::string& dest);
// Chooses the extractor by the name's extension, or by the file's first bytes when that tells nothing.
Status AutoExtract(const std::string& src, const std::string& dest);
Status detectByMagic(const std::string& src, const std::string& dest);

// Makes sure a directory exists (mode 0755 for what it creates); an existing path of any kind is left alone.
Status CheckAndCreateDir(const std::string& path);
// Depth-first listing in lexical order, the root first; directories are left out when onlyFiles is set.
// On a failure the paths gathered so far come back with the error.
std::pair<std::vector<std::string>, Status> ListFiles(const std::string& root, bool onlyFiles);

// How long a download may wait: to connect, and with no byte arriving (TCP keep-alive probes meanwhile,
// so a peer that vanished is noticed). The same limits as the object store client's.
struct DownloadLimits {
  std::chrono::seconds connectTimeout{30};
  std::chrono::seconds stallTime{120};
};

// GET of the URL, body written as it comes into `target` whatever the answer's status. A connection that
// stops sending for `limits.stallTime` fails the download.
Status DownloadFile(const std::string& url, const std::string& target, const DownloadLimits& limits = {});

}  // namespace files
