/*
 * Opens a separate hiredis connection, selects one database on it and runs commands whose replies
 * free themselves.
 */
#pragma once
// A direct hiredis connection for looking at what the layer left in Redis, outside the layer's pool.
#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace redisx_test {

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

class RawRedis {
 public:
  explicit RawRedis(const std::string& addr, int db = 12) {
    const auto colon = addr.rfind(':');
    ctx_.reset(redisConnect(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1))));
    EXPECT_TRUE(ctx_ && ctx_->err == 0) << "cannot reach " << addr;
    Cmd({"SELECT", std::to_string(db)});
  }
  Reply Cmd(const std::vector<std::string>& argv) {
    // Lengths travel beside the pointers, so arguments may hold spaces or zero bytes. The pointers
    // borrow from argv, which outlives the call.
    std::vector<const char*> p;
    std::vector<size_t> l;
    for (const auto& a : argv) {
      p.push_back(a.data());
      l.push_back(a.size());
    }
    return Reply(static_cast<redisReply*>(
        redisCommandArgv(ctx_.get(), static_cast<int>(p.size()), p.data(), l.data())));
  }
  long long Int(const std::vector<std::string>& argv) {
    auto r = Cmd(argv);
    // A missing or non-integer reply gives -999, which keeps it apart from a real 0.
    return r && r->type == REDIS_REPLY_INTEGER ? r->integer : -999;
  }

 private:
  struct CtxFree {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  std::unique_ptr<redisContext, CtxFree> ctx_;
};

}  // namespace redisx_test
