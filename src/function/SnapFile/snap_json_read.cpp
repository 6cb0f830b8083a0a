// Reading stored snapshot JSON. Boost.JSON's parser turns numbers into binary values, but an XID's "data"
// must keep the number's literal text ("1e3" stays "1e3"), so the document is built with our own handler
// that stores every number as a string holding its literal behind a 0xFF byte. A parsed JSON string is
// always valid UTF-8 and so can never begin with that byte, which keeps the two apart.
#include <algorithm>
#include <charconv>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include "function/SnapFile/json_text.hpp"
#include "function/SnapFile/snap_json.hpp"

namespace SnapFile {
namespace {

namespace json = boost::json;
using json::string_view;
using error_code = boost::system::error_code;

// A tagged number still answers true to is_string(), so code that tells the two apart has to test
// isNumber first, as kindOf and appendRaw do.
constexpr char kNumberTag = '\xFF';

// Receives the parser's events and builds the document bottom-up on a value stack. Scalars and
// keys are pushed as they arrive, and the end of a container folds its n elements or members into
// one value. For {"a":[1,2]} that means key a, two tagged strings, push_array(2), then
// push_object(1), which leaves a single value to release.
class LiteralNumberHandler {
 public:
  // The parser takes its size limits from these constants; the largest size_t leaves sizes
  // unrestricted in practice.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // The stack has to be reset before the first push.
  LiteralNumberHandler() { stack_.reset(); }
  json::value release() { return stack_.release(); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  // The pushes return nothing, so the comma expression supplies the true that tells the parser to
  // go on.
  bool on_array_end(std::size_t n, error_code&) { return stack_.push_array(n), true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) { return stack_.push_object(n), true; }
  // Text may arrive in pieces: push_chars gathers the early ones, and the closing push_string or
  // push_key adds the last piece and completes the value.
  bool on_string_part(string_view s, std::size_t, error_code&) { return stack_.push_chars(s), true; }
  bool on_string(string_view s, std::size_t, error_code&) { return stack_.push_string(s), true; }
  bool on_key_part(string_view s, std::size_t, error_code&) { return stack_.push_chars(s), true; }
  bool on_key(string_view s, std::size_t, error_code&) { return stack_.push_key(s), true; }
  bool on_number_part(string_view s, error_code&) { return number_.append(s.data(), s.size()), true; }
  // The converted value is ignored in all three number callbacks. 1e3 is reported as a double, yet
  // only its literal text is kept.
  bool on_int64(int64_t, string_view s, error_code&) { return pushNumber(s); }
  bool on_uint64(uint64_t, string_view s, error_code&) { return pushNumber(s); }
  bool on_double(double, string_view s, error_code&) { return pushNumber(s); }
  bool on_bool(bool b, error_code&) { return stack_.push_bool(b), true; }
  bool on_null(error_code&) { return stack_.push_null(), true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  // Joins the last piece of a literal to the pieces on_number_part gathered, then stores the whole
  // behind the tag. number_ must be emptied afterwards, or 12 followed by 3 would store the second
  // number as 123.
  bool pushNumber(string_view last) {
    number_.append(last.data(), last.size());
    std::string tagged;
    tagged.reserve(number_.size() + 1);
    tagged += kNumberTag;
    tagged += number_;
    number_.clear();
    stack_.push_string(tagged);
    return true;
  }

  json::value_stack stack_;
  std::string number_;
};

Result<json::value> parseKeepingLiterals(std::string_view text) {
  json::basic_parser<LiteralNumberHandler> parser(json::parse_options{});
  error_code ec;
  // Passing false says that no more input follows, so empty or cut-off text ends in an error
  // instead of waiting for the rest.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return Fail(ec.message());
  // write_some may stop before the end of the text and report how far it got, so the remainder is
  // checked here: a trailing newline passes, while {} x is refused.
  const bool onlySpace = std::all_of(text.begin() + static_cast<std::ptrdiff_t>(used), text.end(),
                                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (!onlySpace) return Fail("invalid character after top-level value");
  // Reached only after a complete parse, when the stack holds exactly the one top-level value that
  // release needs.
  return parser.handler().release();
}

// The emptiness test has to come before [0], since "" is a valid JSON string with no first byte.
bool isNumber(const json::value& v) {
  return v.is_string() && !v.get_string().empty() && v.get_string()[0] == kNumberTag;
}
// Call only when isNumber(v) holds: substr(1) drops the tag, but would cut a real character from
// other text and throws on an empty string. The view points into v and must not outlive it.
std::string_view numberText(const json::value& v) {
  return std::string_view(v.get_string()).substr(1);
}

std::string_view kindOf(const json::value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return "bool";
  if (isNumber(v)) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  // Only objects remain here, because the handler never pushes a binary integer or double.
  return "object";
}

// Writes a value back as compact JSON, calling itself for nested values. Whitespace between tokens
// is lost but number literals survive, so [ 1e3, null ] becomes [1e3,null].
void appendRaw(std::string& out, const json::value& v) {
  if (v.is_null())
    out += "null";
  else if (v.is_bool())
    out += v.get_bool() ? "true" : "false";
  else if (isNumber(v))
    out += numberText(v);
  else if (v.is_string())
    jsontext::AppendString(out, v.get_string());
  else if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.get_array().size(); ++i) {
      if (i) out += ',';
      appendRaw(out, v.get_array()[i]);
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (const auto& kv : v.get_object()) {
      if (!first) out += ',';
      first = false;
      jsontext::AppendString(out, kv.key());
      out += ':';
      appendRaw(out, kv.value());
    }
    out += '}';
  }
}

// Only numbers show their value in the message; other kinds are just named. A level of 1.5 gives
// "json: cannot unmarshal number 1.5 into field level of type uint8". The type argument is only
// message text and does not affect decoding.
std::unexpected<Error> typeError(const json::value& v, std::string_view field, std::string_view type) {
  // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict inside `"literal" + std::string`.
  std::string msg = "json: cannot unmarshal ";
  msg += kindOf(v);
  if (isNumber(v)) {
    msg += ' ';
    msg += numberText(v);
  }
  msg += " into field ";
  msg += field;
  msg += " of type ";
  msg += type;
  return Fail(std::move(msg));
}

template <class Int>
Status decodeInt(const json::value& v, Int& out, std::string_view field, std::string_view type) {
  // Null counts as "not given": the target keeps its value and decoding succeeds.
  if (v.is_null()) return {};
  if (!isNumber(v)) return typeError(v, field, type);
  const std::string_view lit = numberText(v);
  Int parsed{};
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), parsed);
  // The whole literal must be consumed and must fit Int. 1e3 stops at the e and is refused
  // although it is a whole number, as is 1.0; a value out of range fails instead of wrapping.
  // Since out is assigned only afterwards, a failure leaves it unchanged.
  if (ec != std::errc{} || end != lit.data() + lit.size()) return typeError(v, field, type);
  out = parsed;
  return {};
}

Status decodeString(const json::value& v, std::string& out, std::string_view field) {
  if (v.is_null()) return {};
  // A tagged number is a string to Boost.JSON, so without the isNumber test it would be stored
  // with its 0xFF byte in front.
  if (!v.is_string() || isNumber(v)) return typeError(v, field, "string");
  out = std::string(v.get_string());
  return {};
}

Status decodeOptString(const json::value& v, std::optional<std::string>& out, std::string_view field) {
  // Null must be caught here: decodeString would accept it and leave s empty, turning "no value"
  // into a present but empty string.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  if (auto st = decodeString(v, s, field); !st) return st;
  out = std::move(s);
  return {};
}

// Takes strings and numbers alike and keeps only text, so 1e3 and "1e3" give the same result. Null
// empties the value, unlike in decodeString, which leaves it alone. Booleans, arrays and objects
// fail, with their JSON text in the message.
Status decodeStringAny(const json::value& v, StringAny& out) {
  if (v.is_null())
    out.Value.clear();
  else if (isNumber(v))
    out.Value = std::string(numberText(v));
  else if (v.is_string())
    out.Value = std::string(v.get_string());
  else {
    std::string raw;
    appendRaw(raw, v);
    return Fail("StringAny: unsupported value " + raw);
  }
  return {};
}

// Ignores case for ASCII letters only; other bytes must match exactly. Keys that differ just in
// case reach the same field in document order, so {"id":1,"ID":2} ends with 2.
bool keyIs(std::string_view key, std::string_view name) {
  return std::ranges::equal(key, name, [](char a, char b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

// Calls `field(key, value)` for each member of an object; null leaves the target as it is.
template <class Fn>
Status decodeObject(const json::value& v, std::string_view field, std::string_view type, Fn&& fieldFn) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, field, type);
  // The first failing member ends the loop, and fields set before it stay set, so a target is
  // usable only after success. Unknown keys are no error, because the callbacks return success for
  // them.
  for (const auto& kv : v.get_object())
    if (auto st = fieldFn(std::string_view(kv.key()), kv.value()); !st) return st;
  return {};
}

// Keeps null and [] apart: null clears the optional, [] stores an empty vector.
template <class T, class Fn>
Status decodeArray(const json::value& v, std::optional<std::vector<T>>& out, std::string_view field,
                   std::string_view type, Fn&& elemFn) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return typeError(v, field, type);
  // Elements start value-initialised and keep their document positions. A null element is still
  // counted, and the element decoders used here leave it at its initial value.
  std::vector<T> items(v.get_array().size());
  for (std::size_t i = 0; i < items.size(); ++i)
    if (auto st = elemFn(v.get_array()[i], items[i]); !st) return st;
  // Assigned only once every element has decoded, so a bad element leaves the earlier list in
  // place.
  out = std::move(items);
  return {};
}

// Decodes one list element. The names given to decodeObject serve an element that is not an
// object: alarmList [5] reports number 5 into field alarmList.
Status decodeAlarm(const json::value& v, AlarmItemJson& a) {
  return decodeObject(v, "alarmList", "SnapFile::AlarmItemJson",
                      [&a](std::string_view k, const json::value& x) -> Status {
                        if (keyIs(k, "alarmCode")) return decodeInt(x, a.AlarmCode, "alarmCode", "uint16");
                        if (keyIs(k, "level")) return decodeInt(x, a.Level, "level", "uint8");
                        if (keyIs(k, "timeStart")) return decodeInt(x, a.TimeStart, "timeStart", "uint32");
                        return {};
                      });
}

// Null acts differently by key: id and type keep what they had, macro and brief become absent, and
// data becomes empty text.
Status decodeXid(const json::value& v, UnmarshalXID& x) {
  return decodeObject(v, "xidList", "SnapFile::UnmarshalXID",
                      [&x](std::string_view k, const json::value& f) -> Status {
                        if (keyIs(k, "id")) return decodeInt(f, x.Id, "id", "uint16");
                        if (keyIs(k, "type")) return decodeString(f, x.Type, "type");
                        if (keyIs(k, "macro")) return decodeOptString(f, x.Macro, "macro");
                        if (keyIs(k, "brief")) return decodeOptString(f, x.Brief, "brief");
                        if (keyIs(k, "data")) return decodeStringAny(f, x.Data);
                        return {};
                      });
}

Status decodeAlarmInfo(const json::value& v, UnmarshalAlarmInfo& info) {
  return decodeObject(v, "alarmInfo", "SnapFile::UnmarshalAlarmInfo",
                      [&info](std::string_view k, const json::value& f) -> Status {
                        if (keyIs(k, "total")) return decodeInt(f, info.Total, "total", "int32");
                        if (keyIs(k, "alarmList"))
                          return decodeArray(f, info.AlarmList, "alarmList",
                                             "std::vector<SnapFile::AlarmItemJson>", decodeAlarm);
                        return {};
                      });
}

Status decodeSnapInfo(const json::value& v, UnmarshalSnapInfo& info) {
  return decodeObject(v, "snapInfo", "SnapFile::UnmarshalSnapInfo",
                      [&info](std::string_view k, const json::value& f) -> Status {
                        if (keyIs(k, "xidList"))
                          return decodeArray(f, info.XidList, "xidList",
                                             "std::vector<SnapFile::UnmarshalXID>", decodeXid);
                        return {};
                      });
}

Status decodeSnap(const json::value& v, SnapUnmarshalJson& s) {
  // The top level has no field name to report, so its error is built here rather than by
  // typeError. Past this check decodeObject cannot hit a type mismatch, which is why it gets empty
  // names. A document that is just null succeeds and changes nothing.
  if (!v.is_null() && !v.is_object())
    return Fail("json: cannot unmarshal " + std::string(kindOf(v)) + " into SnapFile::SnapUnmarshalJson");
  return decodeObject(v, "", "", [&s](std::string_view k, const json::value& f) -> Status {
    if (keyIs(k, "timeStamp")) return decodeInt(f, s.TimeStamp, "timeStamp", "uint32");
    if (keyIs(k, "tovaxSn")) return decodeString(f, s.TovaxSn, "tovaxSn");
    if (keyIs(k, "cellixSn"))
      return decodeArray(
          f, s.CellixSn, "cellixSn", "std::vector<std::string>",
          [](const json::value& e, std::string& out) { return decodeString(e, out, "cellixSn"); });
    if (keyIs(k, "alarmInfo")) return decodeAlarmInfo(f, s.AlarmInfo);
    if (keyIs(k, "snapInfo")) return decodeSnapInfo(f, s.SnapInfo);
    return {};
  });
}

}  // namespace

// Parses the whole text before decoding any field, so a syntax error wins over a type error. A
// partly filled snap is dropped on failure; the caller gets either a fully decoded result or the
// first error.
Result<SnapUnmarshalJson> UnmarshalSnapJson(std::string_view text) {
  auto doc = parseKeepingLiterals(text);
  if (!doc) return std::unexpected(doc.error());
  SnapUnmarshalJson snap;
  if (auto st = decodeSnap(*doc, snap); !st) return std::unexpected(st.error());
  return snap;
}

}  // namespace SnapFile
