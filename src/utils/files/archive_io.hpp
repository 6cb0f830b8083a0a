#pragma once
// libarchive handles with their owners, and the streamed copy of one member into a file.
#include <archive.h>

#include <memory>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "utils/files/fs_util.hpp"

namespace files::detail {

inline constexpr std::size_t kCopyBufferSize = std::size_t{64} * 1024;

Error archiveError(archive* a);

// A reader over an open file; the descriptor lives as long as the reader.
class OpenedArchive {
 public:
  OpenedArchive(UniqueFd fd, archive* a) : fd_(std::move(fd)), archive_(a) {}
  archive* get() const { return archive_.get(); }

 private:
  struct Free {
    void operator()(archive* a) const { archive_read_free(a); }
  };
  UniqueFd fd_;  // declared first: closed after the reader is freed
  std::unique_ptr<archive, Free> archive_;
};

// Opens `path` with the formats and filters that `setup` enables on the new reader.
Result<OpenedArchive> OpenArchive(const std::string& path, void (*setup)(archive*));

// Copies the current member's data into `target` (created or truncated, mode 0666 less the mask).
Status copyEntryData(archive* a, const std::string& target, std::vector<char>& buffer, bool noFollow = true);

}  // namespace files::detail
