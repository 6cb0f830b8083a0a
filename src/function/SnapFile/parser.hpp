#pragma once
// Parser of the binary alarm snapshot files a site's Tovax writes as a ring buffer of snapshot records.
//
// A record is an info part and an XID part, each behind an 8-byte header (length, CRC-16/MODBUS, time
// stamp); the info part starts with the marker "HEAD". The file may begin inside a record whose head was
// overwritten when the device wrapped around, so the parser looks for the first valid record, rotates the
// file to start there (the bytes before it complete the record that was split by the wrap) and walks the
// records, resynchronising on "HEAD" after damage. Nothing is ever read outside a record's part, whatever
// the length fields inside it say.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "function/SnapFile/snap_json.hpp"
#include "function/SnapFile/snap_types.hpp"

namespace SnapFile {

// One data part of a record: its header and its bytes (for the info part, without the marker).
struct SegmentDataType {
  SegmentOfCIBuffer Header;
  std::span<const uint8_t> Data;
};

// A record that passed its length and CRC checks.
struct SegmentType {
  SegmentDataType InfoSegment;
  SegmentDataType XidSegment;
  std::span<const uint8_t> BinData;  // the whole record
};

class ParserAlarmSnapshot {
 public:
  std::string FilePath;
  std::vector<SnapFilePackage> FilePackage;  // one per decoded record, in record order
  std::vector<SnapFile::SnapJson> SnapJson;  // the same records in their JSON form
  // Where the walk's progress lines go ("未找到 HEAD 结束", ...); null drops them.
  std::FILE* Progress = stdout;

  // Reads the file at FilePath and decodes its records. Records decoded before a failure stay in the lists.
  Status ParserSnapFile();
  // The same on a file image already in memory (FilePath only names it in log lines).
  Status ParserSnapBytes(std::span<const uint8_t> file);

  // Checks the record that starts at the first byte of `buf` (which runs to the end of the buffer).
  Result<SegmentType> checkSnapData(std::span<const uint8_t> buf) const;
  Status parserInfoSegment(const SegmentDataType& info, SnapFilePackage& pkg, SnapFile::SnapJson& snap) const;
  Status parserXidSegment(const SegmentDataType& xid, SnapFilePackage& pkg, SnapFile::SnapJson& snap) const;

 private:
  Status walk(std::span<const uint8_t> file, std::size_t first);
  Error reportInvalid(bool lengthError) const;
  Status decode(const SegmentType& rec);
  void progress(const std::string& line) const;

  std::size_t lastXidCount_ = 0;  // XID entries of the last decoded record
};

}  // namespace SnapFile
