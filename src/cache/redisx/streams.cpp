// Streams with consumer groups: the task queue and the device call queues are built on these.
#include <chrono>

#include "cache/redisx/client.hpp"

namespace redisx {

using detail::Args;
using std::chrono::milliseconds;

namespace {

// Turns a reply of [stream name, entries] pairs into XStream values. One malformed pair fails the
// whole call, so callers do not get a partial result.
Result<std::vector<XStream>> StreamsOf(const redisReply& r) {
  if (r.type != REDIS_REPLY_ARRAY) return std::unexpected(detail::UnexpectedReply(r));
  std::vector<XStream> out;
  for (std::size_t i = 0; i < r.elements; ++i) {
    const redisReply& s = *r.element[i];
    if (s.type != REDIS_REPLY_ARRAY || s.elements != 2) return std::unexpected(detail::UnexpectedReply(s));
    auto msgs = detail::Messages(*s.element[1]);
    if (!msgs) return std::unexpected(msgs.error());
    out.push_back(XStream{detail::Text(*s.element[0]), std::move(*msgs)});
  }
  return out;
}

// The extended XPENDING reply: [id, consumer, idle milliseconds, deliveries] per entry.
Result<std::vector<XPendingExt>> PendingEntries(const redisReply& r) {
  if (r.type != REDIS_REPLY_ARRAY) return std::unexpected(detail::UnexpectedReply(r));
  std::vector<XPendingExt> out;
  out.reserve(r.elements);
  for (std::size_t i = 0; i < r.elements; ++i) {
    const redisReply& e = *r.element[i];
    // The length is checked before the four elements are read by position.
    if (e.type != REDIS_REPLY_ARRAY || e.elements != 4) return std::unexpected(detail::UnexpectedReply(e));
    out.push_back(XPendingExt{detail::Text(*e.element[0]), detail::Text(*e.element[1]),
                              milliseconds{e.element[2]->integer}, e.element[3]->integer});
  }
  return out;
}

}  // namespace

Result<std::string> XAdd(std::string_view stream, const FieldValues& values) {
  // "*" lets the server choose the entry's id, and the reply is that id.
  auto r = detail::Run(Args{"XADD", stream, "*"}.AddPairs(values));
  if (!r) return std::unexpected(r.error());
  return detail::Text(**r);
}

Status XGroupCreate(std::string_view stream, std::string_view group, std::string_view start) {
  // MKSTREAM creates the stream when it is missing; without it Redis refuses to create a group
  // there. A group that already exists is answered by Redis with a BUSYGROUP error.
  return detail::RunStatus(Args{"XGROUP", "CREATE", stream, group, start, "MKSTREAM"});
}

Result<std::vector<XStream>> XReadGroup(std::string_view group, std::string_view consumer,
                                        const FieldValues& streams, int64_t count, milliseconds block) {
  Args args{"XREADGROUP", "GROUP", group, consumer};
  // A count of 0 or less leaves COUNT out, so the number of entries is not limited.
  if (count > 0) args.Add("COUNT").Add(count);
  args.Add("BLOCK").Add(static_cast<int64_t>(block.count())).Add("STREAMS");
  // Redis wants all stream names first and then all start ids in the same order: {a, >} and {b, 0}
  // are sent as a b > 0. Hence the two passes over the same list.
  for (const auto& s : streams) args.Add(s.first);
  for (const auto& s : streams) args.Add(s.second);
  // The block time goes to the client as well as into the command, so that the read time-out can
  // be lengthened to outlast the server's wait.
  auto r = detail::Run(args, block);
  if (!r) return std::unexpected(r.error());
  // Redis answers nil when the block time passes with nothing new. It becomes the nil error, which
  // callers can tell from a failed connection.
  if ((*r)->type == REDIS_REPLY_NIL) return std::unexpected(detail::NilError());
  return StreamsOf(**r);
}

Result<XAutoClaimResult> XAutoClaim(std::string_view stream, std::string_view group,
                                    std::string_view consumer, milliseconds minIdle, int64_t count) {
  // Each call scans the pending list from its lowest id ("-"), not from an earlier call's Start.
  // Entries idle for less than minIdle stay with their consumer.
  auto r = detail::Run(Args{"XAUTOCLAIM", stream, group, consumer}
                           .Add(static_cast<int64_t>(minIdle.count()))
                           .Add("-")
                           .Add("COUNT")
                           .Add(count));
  if (!r) return std::unexpected(r.error());
  const redisReply& rep = **r;
  // [next start, claimed entries] and, since Redis 7, [ids deleted meanwhile]
  if (rep.type != REDIS_REPLY_ARRAY || rep.elements < 2) return std::unexpected(detail::UnexpectedReply(rep));
  auto msgs = detail::Messages(*rep.element[1]);
  if (!msgs) return std::unexpected(msgs.error());
  // The reply has the start id first and the entries second, the reverse of the struct's order.
  return XAutoClaimResult{std::move(*msgs), detail::Text(*rep.element[0])};
}

Result<std::optional<XPendingExt>> XPendingExtOne(std::string_view stream, std::string_view group,
                                                  std::string_view consumer, std::string_view id) {
  // Giving the same id as both ends with a count of 1 narrows the range to that single entry. The
  // consumer filter means that an entry now held by someone else gives an empty list.
  auto r = detail::Run(Args{"XPENDING", stream, group, id, id, "1", consumer});
  if (!r) return std::unexpected(r.error());
  auto entries = PendingEntries(**r);
  if (!entries) return std::unexpected(entries.error());
  // Not pending for this consumer is a normal answer, kept apart from an error: the call succeeds
  // with an empty optional.
  if (entries->empty()) return std::optional<XPendingExt>{};
  return std::optional<XPendingExt>(std::move(entries->front()));
}

Result<std::vector<XPendingExt>> XPendingRange(std::string_view stream, std::string_view group,
                                               std::string_view start, std::string_view end, int64_t count) {
  // No consumer is named, so entries of the whole group are listed.
  auto r = detail::Run(Args{"XPENDING", stream, group, start, end}.Add(count));
  if (!r) return std::unexpected(r.error());
  return PendingEntries(**r);
}

Status XAckDel(std::string_view stream, std::string_view group, const std::vector<std::string>& ids) {
  // These are two separate commands, with the acknowledgement first. If XACK fails nothing is
  // deleted and the call can be repeated; if XDEL fails the entries are no longer pending but
  // remain in the stream. Redis refuses both commands without ids, so an empty list ends in an
  // error.
  if (auto st = detail::RunStatus(Args{"XACK", stream, group}.AddAll(ids)); !st) return st;
  return detail::RunStatus(Args{"XDEL", stream}.AddAll(ids));
}

Status XClaimIdle(std::string_view stream, std::string_view group, std::string_view consumer,
                  std::string_view id, milliseconds idle, int64_t retryCount) {
  // The "0" is the minimum idle time, so the entry is claimed however recently it was delivered.
  // IDLE then sets its idle time: with 60000, an XAutoClaim whose minIdle is 60000 can take it at
  // once. JUSTID leaves the delivery count alone, so it stays at the given retryCount.
  return detail::RunStatus(Args{"XCLAIM", stream, group, consumer, "0", id, "IDLE"}
                               .Add(static_cast<int64_t>(idle.count()))
                               .Add("RETRYCOUNT")
                               .Add(retryCount)
                               .Add("JUSTID"));
}

Result<int64_t> XLen(std::string_view stream) {
  // XLEN counts all entries in the stream, also those delivered or acknowledged, until they are
  // deleted. A missing stream counts as 0.
  auto r = detail::Run(Args{"XLEN", stream});
  if (!r) return std::unexpected(r.error());
  if ((*r)->type != REDIS_REPLY_INTEGER) return std::unexpected(detail::UnexpectedReply(**r));
  return (*r)->integer;
}

Status Ping() {
  return detail::RunStatus(Args{"PING"});
}

Result<std::vector<XMessage>> XRangeN(std::string_view stream, std::string_view start, std::string_view end,
                                      int64_t count) {
  // Both ends are inclusive, and "-" and "+" stand for the lowest and highest id. Reading this way
  // involves no group, so nothing becomes pending.
  auto r = detail::Run(Args{"XRANGE", stream, start, end, "COUNT"}.Add(count));
  if (!r) return std::unexpected(r.error());
  return detail::Messages(**r);
}

}  // namespace redisx
