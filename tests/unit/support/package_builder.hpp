#pragma once
// Snapshot packages as the platform serves them: a gzip-compressed tar of old-form JSON files (named by
// Unix time) and new-form zips that each hold one snapshot file. Shared by the tests and the benchmark.
#include <filesystem>
#include <string>
#include <vector>

#include "support/archive_fixture.hpp"
#include "support/snap_builder.hpp"

namespace snappkg {

using archivetest::Entry;

// The bytes of an archive of `entries` (written through a scratch file in `scratchDir`).
inline std::string archiveBytes(const std::filesystem::path& scratchDir, archivetest::Format format,
                                const std::vector<Entry>& entries) {
  const auto path = scratchDir / "scratch.archive";
  archivetest::write(path, format, entries);
  std::string bytes = archivetest::slurp(path);
  std::filesystem::remove(path);
  return bytes;
}

inline std::string text(const snaptest::Bytes& b) {
  return {b.begin(), b.end()};
}

// A device's snapshot file holding `times` as records, wrapped around after `wrapTail` bytes.
inline std::string snapFile(const std::vector<uint32_t>& times, std::string_view tovaxSn,
                            size_t wrapTail = 0) {
  snaptest::Bytes all;
  for (uint32_t t : times) {
    snaptest::Record r;
    r.time = t;
    r.tovaxSn = std::string(tovaxSn);
    r.alarms = {{101, 2, 1, t - 5}};
    r.xids = {snaptest::U32(7, t), snaptest::F32(8, 1.5f), snaptest::Str(9, "v\"1")};
    const auto rec = snaptest::Encode(r);
    all.insert(all.end(), rec.begin(), rec.end());
  }
  return text(wrapTail > 0 ? snaptest::Wrapped(all, wrapTail) : all);
}

// A new-form member: a zip holding the one snapshot file.
inline std::string snapZip(const std::filesystem::path& scratchDir, const std::string& snapBytes) {
  return archiveBytes(scratchDir, archivetest::Format::Zip, {{"snapshot.bin", snapBytes}});
}

}  // namespace snappkg
