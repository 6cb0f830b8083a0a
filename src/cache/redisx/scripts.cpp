// Lua scripts.
#include "cache/redisx/client.hpp"

namespace redisx {

using detail::Args;

Result<int64_t> EvalInt(std::string_view script, const std::vector<std::string>& keys,
                        const std::vector<std::string>& args) {
  Args a{"EVAL", script};
  // The key count tells Redis where KEYS end and ARGV begin: one key and two arguments are sent as
  // script, 1, key, arg, arg.
  a.Add(static_cast<int64_t>(keys.size())).AddAll(keys).AddAll(args);
  auto r = detail::Run(a);
  if (!r) return std::unexpected(r.error());
  // A script used here must return a number on every path; a text, nil or array counts as an
  // unexpected reply.
  if ((*r)->type != REDIS_REPLY_INTEGER) return std::unexpected(detail::UnexpectedReply(**r));
  return (*r)->integer;
}

Result<std::vector<std::string>> EvalStrings(std::string_view script, const std::vector<std::string>& keys,
                                             const std::vector<std::string>& args) {
  Args a{"EVAL", script};
  // The arguments have the same layout as in EvalInt; only the reading of the reply differs.
  a.Add(static_cast<int64_t>(keys.size())).AddAll(keys).AddAll(args);
  auto r = detail::Run(a);
  if (!r) return std::unexpected(r.error());
  return detail::Strings(**r);
}

}  // namespace redisx
