#pragma once
// The VID/PID dictionaries: hashes "vorratoolbox:emspara:VID" and "vorratoolbox:emspara:PID", field the id
// in decimal, value a JSON object whose "name" and "desc" name and describe the variable or parameter.
// They are filled outside the server; it only reads them.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cache/redisx/redisx.hpp"
#include "domain/error.hpp"

namespace redis {

inline constexpr std::string_view kEmsparaPrefix = "vorratoolbox:emspara:";

enum class EmsparaKind { VID, PID };

struct EmsparaInfo {
  std::string name;  // "" when the entry has no "name"
  std::string desc;  // "" when the entry has no "desc"
};

// One HGET each. A missing field is the nil error (redisx::kNil); undecodable JSON is an error too.
Result<EmsparaInfo> GetEmsparaVidInfo(int64_t id);
Result<EmsparaInfo> GetEmsparaPidInfo(int64_t id);
// The whole dictionary in one HGETALL.
Result<redisx::StringMap> GetEmsparaDictionary(EmsparaKind kind);

Result<EmsparaInfo> DecodeEmsparaInfo(std::string_view json);

// The look-ups of one export: a workbook asks for every XID of every snapshot, so each dictionary is read
// once, on its first use, and answers the same values and errors as the single look-ups. A failed read is
// kept for the memo's life, so an unreachable Redis costs one time-out per export, not one per XID. Not
// shared between threads: one memo per export.
class EmsparaMemo {
 public:
  using Loader = std::function<Result<redisx::StringMap>(EmsparaKind)>;
  explicit EmsparaMemo(Loader load = GetEmsparaDictionary) : load_(std::move(load)) {}

  Result<EmsparaInfo> Vid(int64_t id) { return lookup(vid_, EmsparaKind::VID, id); }
  Result<EmsparaInfo> Pid(int64_t id) { return lookup(pid_, EmsparaKind::PID, id); }

 private:
  struct Dictionary {
    std::optional<Result<redisx::StringMap>> raw;
    std::map<int64_t, Result<EmsparaInfo>> decoded;
  };
  Result<EmsparaInfo> lookup(Dictionary& d, EmsparaKind kind, int64_t id);

  Loader load_;
  Dictionary vid_;
  Dictionary pid_;
};

}  // namespace redis
