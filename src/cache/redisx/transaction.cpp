// MULTI ... EXEC.
#include "cache/redisx/client.hpp"

namespace redisx {

// One RunAll call carries the whole block, so two commands give four replies: MULTI, two queue
// answers, and EXEC last.
Status Transaction(const std::vector<std::vector<std::string>>& commands) {
  std::vector<std::vector<std::string>> all;
  all.reserve(commands.size() + 2);
  all.push_back({"MULTI"});
  all.insert(all.end(), commands.begin(), commands.end());
  all.push_back({"EXEC"});
  auto replies = detail::Client().RunAll(all);
  if (!replies) return std::unexpected(replies.error());
  // A command refused while queued shows here, and makes EXEC abort the transaction.
  for (const auto& r : *replies)
    if (r->type == REDIS_REPLY_ERROR) return Fail(std::string(r->str, r->len));
  const redisReply& exec = *replies->back();
  if (exec.type != REDIS_REPLY_ARRAY) return std::unexpected(detail::UnexpectedReply(exec));
  // Redis does not roll back: when one command fails while EXEC runs, the others stay applied, so
  // a failure from here does not mean that nothing was written.
  for (size_t i = 0; i < exec.elements; ++i)
    if (exec.element[i]->type == REDIS_REPLY_ERROR)
      return Fail(std::string(exec.element[i]->str, exec.element[i]->len));
  return {};
}

}  // namespace redisx
