#pragma once
// JSON reading and writing of plain records described by a list of (key, member) pairs.
//
// A record opts in with a static `JsonFields()` returning a tuple of `jsonfields::F("key", &T::member)`.
// Reading follows the platform's habits: a missing key (or a null one) leaves the member as it is, an
// unknown key is ignored, a member of the wrong JSON type is an error; `std::optional` members are the
// nullable ones. Writing emits the keys in the listed order, absent optionals as null.
#include <charconv>
#include <concepts>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/json.hpp>

#include "domain/error.hpp"

namespace jsonfields {

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
};

template <class C, class M>
constexpr Field<C, M> F(std::string_view key, M C::*member) {
  return {key, member};
}

template <class T>
concept Record = requires { T::JsonFields(); };

// A value type with a JSON form of its own (an ObjectId, say): `T::FromJsonValue(v)` reads it (throwing on a
// value of the wrong form) and `t.ToJsonValue()` writes it.
template <class T>
concept ValueType = requires(const T& t, const boost::json::value& v) {
  { T::FromJsonValue(v) } -> std::same_as<T>;
  { t.ToJsonValue() } -> std::same_as<boost::json::value>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// A decoding failure; carries the path of keys that led to it.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T>
void Read(const boost::json::value& v, T& out);

template <class C, class M>
void ReadField(const boost::json::object& obj, const Field<C, M>& f, C& out) {
  const boost::json::value* p = obj.if_contains(f.key);
  if (p == nullptr) return;
  if (p->is_null()) {
    if constexpr (IsOptional<M>::value) (out.*f.member).reset();
    return;
  }
  try {
    Read(*p, out.*f.member);
  } catch (const DecodeError& e) {
    throw DecodeError(std::string(f.key) + "." + e.what());
  } catch (const boost::system::system_error& e) {
    throw DecodeError(std::string(f.key) + ": " + e.code().message());
  } catch (const std::exception& e) {
    // Boost.JSON's as_string() and friends throw std::invalid_argument on a value of another kind.
    throw DecodeError(std::string(f.key) + ": " + e.what());
  }
}

template <class T>
void Read(const boost::json::value& v, T& out) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    typename T::value_type inner{};
    Read(v, inner);
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    out.clear();
    if (v.is_null()) return;
    const auto& arr = v.as_array();
    out.reserve(arr.size());
    for (const auto& e : arr) {
      typename T::value_type item{};
      if (!e.is_null()) Read(e, item);
      out.push_back(std::move(item));
    }
  } else if constexpr (std::same_as<T, boost::json::value>) {
    out = v;
  } else if constexpr (ValueType<T>) {
    out = T::FromJsonValue(v);
  } else if constexpr (std::same_as<T, std::string>) {
    out = std::string(v.as_string());
  } else if constexpr (std::same_as<T, bool>) {
    out = v.as_bool();
  } else if constexpr (std::is_arithmetic_v<T>) {
    out = v.to_number<T>();
  } else if constexpr (Record<T>) {
    if (v.is_null()) return;
    const auto& obj = v.as_object();
    std::apply([&](const auto&... f) { (ReadField(obj, f, out), ...); }, T::JsonFields());
  } else {
    static_assert(Record<T>, "no JSON reader for this type");
  }
}

// A float written with its own shortest digits, so 0.1f reads back as 0.1 and not 0.10000000149011612.
inline boost::json::value WriteFloat(float f) {
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, f).ptr;
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

template <class T>
boost::json::value Write(const T& in) {
  if constexpr (IsOptional<T>::value) {
    return in ? Write(*in) : boost::json::value(nullptr);
  } else if constexpr (IsVector<T>::value) {
    boost::json::array arr;
    arr.reserve(in.size());
    for (const auto& e : in) arr.push_back(Write(e));
    return arr;
  } else if constexpr (std::same_as<T, boost::json::value>) {
    return in;
  } else if constexpr (ValueType<T>) {
    return in.ToJsonValue();
  } else if constexpr (std::same_as<T, float>) {
    return WriteFloat(in);
  } else if constexpr (std::same_as<T, std::string> || std::is_arithmetic_v<T>) {
    return boost::json::value(in);
  } else if constexpr (Record<T>) {
    boost::json::object obj;
    std::apply([&](const auto&... f) { ((obj[f.key] = Write(in.*(f.member))), ...); }, T::JsonFields());
    return obj;
  } else {
    static_assert(Record<T>, "no JSON writer for this type");
  }
}

// ---- keys without regard to letter case -------------------------------------------------------------
// API clients may write a body key in any letter case ("Options", "options"): the key is matched exactly
// first and otherwise, ignoring ASCII case, to the last key of the object that matches. FoldKeys renames
// such keys to the record's own spelling, through nested records, lists and optionals, before Read.

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

template <class T>
void FoldKeys(boost::json::value& v);

template <class C, class M>
void FoldField(boost::json::object& obj, const Field<C, M>& f) {
  boost::json::value* p = obj.if_contains(f.key);
  if (p == nullptr) {
    std::string found;
    for (const auto& kv : obj)
      if (EqualFold(kv.key(), f.key)) found = kv.key();
    if (found.empty()) return;
    boost::json::value moved = std::move(obj.at(found));
    obj.erase(found);
    p = &(obj[f.key] = std::move(moved));
  }
  FoldKeys<M>(*p);
}

template <class T>
void FoldKeys(boost::json::value& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v.is_null()) FoldKeys<typename T::value_type>(v);
  } else if constexpr (IsVector<T>::value) {
    if (auto* arr = v.if_array())
      for (auto& e : *arr) FoldKeys<typename T::value_type>(e);
  } else if constexpr (Record<T>) {
    if (auto* obj = v.if_object())
      std::apply([&](const auto&... f) { (FoldField(*obj, f), ...); }, T::JsonFields());
  }
}

// Reads a value the caller holds already (a parsed text, a stored document); a failure's text is `what`,
// ": " and the cause (with the path of keys that led to it).
template <class T>
Result<T> FromValue(const boost::json::value& v, std::string_view what) {
  T out{};
  try {
    Read(v, out);
  } catch (const std::exception& e) {
    return Fail(std::string(what) + ": " + e.what());
  }
  return out;
}

// Decodes a JSON text into `out`, keeping the members whose keys the text lacks.
template <class T>
Status DecodeInto(std::string_view text, T& out) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Fail("json: " + ec.message());
  try {
    Read(v, out);
  } catch (const DecodeError& e) {
    return Fail(std::string("json: cannot decode field ") + e.what());
  } catch (const boost::system::system_error& e) {
    return Fail("json: cannot decode: " + e.code().message());
  } catch (const std::exception& e) {
    return Fail(std::string("json: cannot decode: ") + e.what());
  }
  return {};
}

template <class T>
Result<T> Decode(std::string_view text) {
  T out{};
  if (auto st = DecodeInto(text, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace jsonfields

// clang-format off
// VT_JSON_FIELDS(Type, member...) declares JsonFields() for members whose names are their JSON keys.
#define VT_JF_ONE(S, m) ::jsonfields::F(#m, &S::m)
#define VT_JF_1(S, m) VT_JF_ONE(S, m)
#define VT_JF_2(S, m, ...) VT_JF_ONE(S, m), VT_JF_1(S, __VA_ARGS__)
#define VT_JF_3(S, m, ...) VT_JF_ONE(S, m), VT_JF_2(S, __VA_ARGS__)
#define VT_JF_4(S, m, ...) VT_JF_ONE(S, m), VT_JF_3(S, __VA_ARGS__)
#define VT_JF_5(S, m, ...) VT_JF_ONE(S, m), VT_JF_4(S, __VA_ARGS__)
#define VT_JF_6(S, m, ...) VT_JF_ONE(S, m), VT_JF_5(S, __VA_ARGS__)
#define VT_JF_7(S, m, ...) VT_JF_ONE(S, m), VT_JF_6(S, __VA_ARGS__)
#define VT_JF_8(S, m, ...) VT_JF_ONE(S, m), VT_JF_7(S, __VA_ARGS__)
#define VT_JF_9(S, m, ...) VT_JF_ONE(S, m), VT_JF_8(S, __VA_ARGS__)
#define VT_JF_10(S, m, ...) VT_JF_ONE(S, m), VT_JF_9(S, __VA_ARGS__)
#define VT_JF_11(S, m, ...) VT_JF_ONE(S, m), VT_JF_10(S, __VA_ARGS__)
#define VT_JF_12(S, m, ...) VT_JF_ONE(S, m), VT_JF_11(S, __VA_ARGS__)
#define VT_JF_13(S, m, ...) VT_JF_ONE(S, m), VT_JF_12(S, __VA_ARGS__)
#define VT_JF_14(S, m, ...) VT_JF_ONE(S, m), VT_JF_13(S, __VA_ARGS__)
#define VT_JF_15(S, m, ...) VT_JF_ONE(S, m), VT_JF_14(S, __VA_ARGS__)
#define VT_JF_16(S, m, ...) VT_JF_ONE(S, m), VT_JF_15(S, __VA_ARGS__)
#define VT_JF_17(S, m, ...) VT_JF_ONE(S, m), VT_JF_16(S, __VA_ARGS__)
#define VT_JF_18(S, m, ...) VT_JF_ONE(S, m), VT_JF_17(S, __VA_ARGS__)
#define VT_JF_19(S, m, ...) VT_JF_ONE(S, m), VT_JF_18(S, __VA_ARGS__)
#define VT_JF_20(S, m, ...) VT_JF_ONE(S, m), VT_JF_19(S, __VA_ARGS__)
#define VT_JF_21(S, m, ...) VT_JF_ONE(S, m), VT_JF_20(S, __VA_ARGS__)
#define VT_JF_22(S, m, ...) VT_JF_ONE(S, m), VT_JF_21(S, __VA_ARGS__)
#define VT_JF_23(S, m, ...) VT_JF_ONE(S, m), VT_JF_22(S, __VA_ARGS__)
#define VT_JF_24(S, m, ...) VT_JF_ONE(S, m), VT_JF_23(S, __VA_ARGS__)
#define VT_JF_25(S, m, ...) VT_JF_ONE(S, m), VT_JF_24(S, __VA_ARGS__)
#define VT_JF_26(S, m, ...) VT_JF_ONE(S, m), VT_JF_25(S, __VA_ARGS__)
#define VT_JF_27(S, m, ...) VT_JF_ONE(S, m), VT_JF_26(S, __VA_ARGS__)
#define VT_JF_28(S, m, ...) VT_JF_ONE(S, m), VT_JF_27(S, __VA_ARGS__)
#define VT_JF_29(S, m, ...) VT_JF_ONE(S, m), VT_JF_28(S, __VA_ARGS__)
#define VT_JF_30(S, m, ...) VT_JF_ONE(S, m), VT_JF_29(S, __VA_ARGS__)
#define VT_JF_31(S, m, ...) VT_JF_ONE(S, m), VT_JF_30(S, __VA_ARGS__)
#define VT_JF_32(S, m, ...) VT_JF_ONE(S, m), VT_JF_31(S, __VA_ARGS__)
#define VT_JF_COUNT_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, n, ...) n
#define VT_JF_COUNT(...) VT_JF_COUNT_(__VA_ARGS__, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1)
#define VT_JF_CAT_(a, b) a##b
#define VT_JF_CAT(a, b) VT_JF_CAT_(a, b)
#define VT_JSON_FIELDS(S, ...) \
  static constexpr auto JsonFields() { \
    return std::tuple{VT_JF_CAT(VT_JF_, VT_JF_COUNT(__VA_ARGS__))(S, __VA_ARGS__)}; \
  } \
  VT_JSON_CONVERSIONS(S)
// value_to / value_from of a described record, as hidden friends so that only that type finds them.
#define VT_JSON_CONVERSIONS(S) \
  friend S tag_invoke(::boost::json::value_to_tag<S>, const ::boost::json::value& v) { \
    S out{}; \
    ::jsonfields::Read(v, out); \
    return out; \
  } \
  friend void tag_invoke(::boost::json::value_from_tag, ::boost::json::value& v, const S& in) { \
    v = ::jsonfields::Write(in); \
  }
// clang-format on
