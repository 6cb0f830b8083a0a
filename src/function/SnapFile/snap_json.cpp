/*
 * Writes both JSON forms of a snapshot as text, with the keys in a fixed order. Each Marshal calls
 * appendHead, which stops where the "xidList" value belongs, then adds that list and closes the
 * open objects. Lists travel as pointers, with a null pointer written as JSON null, so the two
 * forms differ in which helper decides that a list is missing. Only a float value can fail; its
 * error passes up through appendXid and appendList to Marshal, which then returns no text.
 */
#include "function/SnapFile/snap_json.hpp"

#include "function/SnapFile/json_text.hpp"

namespace SnapFile {
namespace {

using jsontext::AppendInt;
using jsontext::AppendString;

// The branch is picked at compile time; both 32-bit integer types take the last one.
template <class T>
Status appendValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, SnapText>)
    AppendString(out, v.view());
  else if constexpr (std::is_same_v<T, float>)
    return jsontext::AppendFloat32(out, v);
  else
    AppendInt(out, v);
  return {};
}

void appendOptString(std::string& out, const std::optional<std::string>& s) {
  if (s)
    AppendString(out, *s);
  else
    out += "null";
}

void appendAlarm(std::string& out, const AlarmItemJson& a) {
  out += "{\"alarmCode\":";
  AppendInt(out, a.AlarmCode);
  out += ",\"level\":";
  AppendInt(out, a.Level);
  out += ",\"timeStart\":";
  AppendInt(out, a.TimeStart);
  out += '}';
}

// Writes `items` as a JSON array with `each`, or null when there is none.
template <class Vec, class Fn>
Status appendList(std::string& out, const Vec* items, Fn&& each) {
  if (items == nullptr) {
    out += "null";
    return {};
  }
  out += '[';
  bool first = true;
  for (const auto& item : *items) {
    if (!first) out += ',';
    first = false;
    // Stops with the bracket still open, so after a failure the caller has to discard `out`.
    if (auto st = each(item); !st) return st;
  }
  out += ']';
  return {};
}

// The result points into the caller's object, which must outlive its use.
template <class V>
const V* nullIfEmpty(const V& v) {
  return v.empty() ? nullptr : &v;
}
// Unlike nullIfEmpty, a list that is present but empty is written as [] and not null.
template <class V>
const V* nullIfAbsent(const std::optional<V>& v) {
  return v ? &*v : nullptr;
}

Status appendXid(std::string& out, const XidIf& xid) {
  auto st = std::visit(
      [&out](const auto& x) -> Status {
        out += "{\"id\":";
        AppendInt(out, x.Id);
        out += ",\"type\":\"";
        // Needs no escaping, since xidTypeName returns only "PID" or "VID".
        out += xidTypeName(x.Type);
        out += "\",\"macro\":null,\"brief\":null,\"data\":";
        return appendValue(out, x.Data);
      },
      static_cast<const XidIf::variant&>(xid));
  out += '}';
  return st;
}

// Cannot fail; it returns a Status because appendList expects one from its callback.
Status appendUnmarshalXid(std::string& out, const UnmarshalXID& x) {
  out += "{\"id\":";
  AppendInt(out, x.Id);
  out += ",\"type\":";
  AppendString(out, x.Type);
  out += ",\"macro\":";
  appendOptString(out, x.Macro);
  out += ",\"brief\":";
  appendOptString(out, x.Brief);
  out += ",\"data\":";
  AppendString(out, x.Data.Value);
  out += '}';
  return {};
}

// The keys shared by both forms, up to the "snapInfo" value.
template <class Snap, class CellixList, class AlarmListPtr>
void appendHead(std::string& out, const Snap& snap, const CellixList* cellix, AlarmListPtr alarms,
                int32_t total) {
  out += "{\"timeStamp\":";
  AppendInt(out, snap.TimeStamp);
  out += ",\"tovaxSn\":";
  AppendString(out, snap.TovaxSn);
  out += ",\"cellixSn\":";
  (void)appendList(out, cellix, [&out](const std::string& s) -> Status {
    AppendString(out, s);
    return {};
  });
  out += ",\"alarmInfo\":{\"total\":";
  // Written as stored, not counted from the list, so the two may differ.
  AppendInt(out, total);
  out += ",\"alarmList\":";
  (void)appendList(out, alarms, [&out](const AlarmItemJson& a) -> Status {
    appendAlarm(out, a);
    return {};
  });
  out += "},\"snapInfo\":{\"xidList\":";
}

}  // namespace

std::string_view xidTypeName(XidIdType t) {
  return t == XidIdType::PID ? "PID" : "VID";
}

Result<std::string> Marshal(const SnapJson& snap) {
  std::string out;
  // An estimate that only saves regrowth: 10 entries reserve 128 + 640 = 768 bytes, and longer
  // text still fits by growing.
  out.reserve(128 + snap.SnapInfo.XidList.size() * 64);
  appendHead(out, snap, nullIfEmpty(snap.CellixSn), nullIfEmpty(snap.AlarmInfo.AlarmList),
             snap.AlarmInfo.Total);
  if (auto st = appendList(out, nullIfEmpty(snap.SnapInfo.XidList),
                           [&out](const XidIf& x) { return appendXid(out, x); });
      !st)
    return std::unexpected(st.error());
  // Closes "snapInfo" and the outer object, both left open by appendHead.
  out += "}}";
  return out;
}

Result<std::string> Marshal(const SnapUnmarshalJson& snap) {
  std::string out;
  appendHead(out, snap, nullIfAbsent(snap.CellixSn), nullIfAbsent(snap.AlarmInfo.AlarmList),
             snap.AlarmInfo.Total);
  (void)appendList(out, nullIfAbsent(snap.SnapInfo.XidList),
                   [&out](const UnmarshalXID& x) { return appendUnmarshalXid(out, x); });
  out += "}}";
  return out;
}

}  // namespace SnapFile
