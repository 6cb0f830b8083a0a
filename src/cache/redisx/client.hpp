#pragma once
// Internal to redisx: the process's pool and the reply conversions shared by the operation files.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cache/redisx/pool.hpp"
#include "cache/redisx/redisx.hpp"

namespace redisx::detail {

// The pool created by Init; ends the process when Init has not run.
Pool& Client();

// Builds an argument vector from command words and arguments.
class Args {
 public:
  Args(std::initializer_list<std::string_view> words) {
    for (auto w : words) argv_.emplace_back(w);
  }
  Args& Add(std::string_view a) {
    argv_.emplace_back(a);
    return *this;
  }
  Args& Add(int64_t n) {
    argv_.push_back(std::to_string(n));
    return *this;
  }
  template <class Range>
  Args& AddAll(const Range& r) {
    for (const auto& a : r) argv_.emplace_back(a);
    return *this;
  }
  Args& AddPairs(const FieldValues& pairs) {
    for (const auto& [k, v] : pairs) argv_.insert(argv_.end(), {k, v});
    return *this;
  }
  const std::vector<std::string>& argv() const { return argv_; }

 private:
  std::vector<std::string> argv_;
};

// Runs the command on the process's pool.
Result<ReplyPtr> Run(const Args& args, std::chrono::milliseconds blockFor = std::chrono::milliseconds{0});
Status RunStatus(const Args& args);

Error NilError();
Error UnexpectedReply(const redisReply& r);

std::string Text(const redisReply& r);
Result<std::vector<std::string>> Strings(const redisReply& r);
Result<StringMap> PairsToMap(const redisReply& r);
Result<XMessage> Message(const redisReply& r);
Result<std::vector<XMessage>> Messages(const redisReply& r);

}  // namespace redisx::detail
