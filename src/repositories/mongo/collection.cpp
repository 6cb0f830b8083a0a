#include "repositories/mongo/collection.hpp"

#include <memory>
#include <optional>

#include <mongoc/mongoc.h>

#include "database/database.hpp"
#include "metrics/metrics.hpp"
#include "repositories/mongo/bson_util.hpp"
#include "repositories/mongo/write_lease.hpp"

namespace mongo {

namespace {

struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};

// A reply document filled in by the driver; destroyed whether or not the call succeeded.
struct Reply {
  bson_t doc = BSON_INITIALIZER;
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { bson_destroy(&doc); }
};

// The caller's options with the operation deadline added (a deadline the caller set stays).
Result<Bson> WithDeadline(const boost::json::object& opts) {
  boost::json::object o = opts;
  if (!o.contains("maxTimeMS")) o["maxTimeMS"] = kOperationTimeoutMs;
  return Bson::FromJson(o);
}

// Errors the server reported keep its code (11000 for a duplicate key) so callers can tell them apart.
Error DriverError(const bson_error_t& err) {
  metrics::CountStoreError("mongodb");
  const bool fromServer = err.domain == MONGOC_ERROR_SERVER || err.domain == MONGOC_ERROR_QUERY ||
                          err.domain == MONGOC_ERROR_COLLECTION || err.domain == MONGOC_ERROR_WRITE_CONCERN;
  return Error(err.message, fromServer && err.code != 0 ? std::to_string(err.code) : std::string());
}

int64_t Number(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return 0;
}

// The canonical text of the document a filter (or a document to insert) names by its "_id"; nothing when
// it names none, or matches "_id" by an operator ({"$in": ...}). Extended JSON's {"$oid": ...} is a value.
std::optional<std::string> DocumentKey(const boost::json::object& filter) {
  const auto* id = filter.if_contains("_id");
  if (id == nullptr) return std::nullopt;
  if (const auto* o = id->if_object())
    for (const auto& kv : *o)
      if (kv.key().starts_with('$') && kv.key() != "$oid") return std::nullopt;
  return boost::json::serialize(*id);
}

// This process's lock and, with several instances on one store, the lease shared with the others.
struct WriteGuard {
  database::MongoWriteLocks::Guard local;
  std::optional<WriteLease> shared;
};

// Taken before a client is checked out of the pool (a holder never waits for a client that a waiter
// holds), released after the store call. The lease is taken under the lock: one waiter per process asks
// Redis.
Result<WriteGuard> LockWriteOf(std::string_view collection, std::optional<std::string> key) {
  const auto& db = database::MongoDb();
  WriteGuard guard{
      key ? db.WriteLocks().LockDocument(collection, *key) : db.WriteLocks().LockCollection(collection),
      std::nullopt};
  if (!db.WriteLeases()) return guard;
  auto lease = key ? WriteLease::Document(collection, *key, {}) : WriteLease::Collection(collection, {});
  if (!lease) return std::unexpected(lease.error());
  guard.shared.emplace(std::move(*lease));
  return guard;
}

Result<WriteGuard> LockWrite(std::string_view collection, const boost::json::object& filter) {
  return LockWriteOf(collection, DocumentKey(filter));
}

// Runs an update or delete command with the deadline on the command itself. (The driver's update and
// delete helpers copy extra options into each statement, where both servers refuse "maxTimeMS".) A
// command the server accepted can still carry write errors; the first one is the operation's error.
Result<boost::json::object> WriteCommand(std::string_view collection, boost::json::object command) {
  command["ordered"] = true;
  command["maxTimeMS"] = kOperationTimeoutMs;
  auto cmd = Bson::FromJson(command);
  if (!cmd) return std::unexpected(cmd.error());

  auto lease = database::MongoDb().Collection(collection);
  Reply reply;
  bson_error_t err{};
  if (!mongoc_collection_write_command_with_opts(lease.get(), cmd->get(), nullptr, &reply.doc, &err))
    return std::unexpected(DriverError(err));
  auto out = ToJson(&reply.doc);
  if (!out) return out;
  for (const char* key : {"writeErrors", "writeConcernError"}) {
    const auto* e = out->if_contains(key);
    if (e == nullptr) continue;
    const auto* first = e->is_array() ? (e->get_array().empty() ? nullptr : &e->get_array()[0]) : e;
    const auto* msg =
        first != nullptr && first->is_object() ? first->get_object().if_contains("errmsg") : nullptr;
    const int64_t code = first != nullptr && first->is_object() ? Number(first->get_object(), "code") : 0;
    return Fail(msg != nullptr && msg->is_string() ? std::string(msg->get_string()) : std::string(key),
                code != 0 ? std::to_string(code) : std::string());
  }
  return out;
}

}  // namespace

Result<std::vector<boost::json::object>> Find(std::string_view collection, const boost::json::object& filter,
                                              const boost::json::object& opts) {
  auto query = Bson::FromJson(filter);
  if (!query) return std::unexpected(query.error());
  auto options = WithDeadline(opts);
  if (!options) return std::unexpected(options.error());

  auto lease = database::MongoDb().Collection(collection);
  std::unique_ptr<mongoc_cursor_t, CursorDeleter> cursor(
      mongoc_collection_find_with_opts(lease.get(), query->get(), options->get(), nullptr));
  std::vector<boost::json::object> docs;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    auto o = ToJson(doc);
    if (!o) return std::unexpected(o.error());
    docs.push_back(std::move(*o));
  }
  bson_error_t err{};
  if (mongoc_cursor_error(cursor.get(), &err)) return std::unexpected(DriverError(err));
  return docs;
}

Result<int64_t> CountDocuments(std::string_view collection, const boost::json::object& filter) {
  auto query = Bson::FromJson(filter);
  if (!query) return std::unexpected(query.error());
  auto options = WithDeadline({});
  if (!options) return std::unexpected(options.error());

  auto lease = database::MongoDb().Collection(collection);
  Reply reply;
  bson_error_t err{};
  int64_t n =
      mongoc_collection_count_documents(lease.get(), query->get(), options->get(), nullptr, &reply.doc, &err);
  if (n < 0) return std::unexpected(DriverError(err));
  return n;
}

namespace {

// The largest table whose statistics count every row: 30,000 pages of 8 KiB.
constexpr int64_t kExactStatisticsBytes = int64_t{30000} * 8192;

// The collection statistics' document count; nothing when the server gave none or it may be an estimate.
std::optional<int64_t> StatisticsCount(std::string_view collection) {
  auto cmd = Bson::FromJson({{"collStats", collection}, {"maxTimeMS", kOperationTimeoutMs}});
  if (!cmd) return std::nullopt;
  auto lease = database::MongoDb().Collection(collection);
  Reply reply;
  bson_error_t err{};
  if (!mongoc_collection_command_simple(lease.get(), cmd->get(), nullptr, &reply.doc, &err))
    return std::nullopt;
  auto stats = ToJson(&reply.doc);
  if (!stats || !stats->contains("count") || !stats->contains("size")) return std::nullopt;
  const int64_t size = Number(*stats, "size");
  const int64_t count = Number(*stats, "count");
  if (size < 0 || size > kExactStatisticsBytes || count < 0) return std::nullopt;
  return count;
}

}  // namespace

Result<int64_t> CountAll(std::string_view collection) {
  if (database::MongoDb().FerretDb())
    if (auto n = StatisticsCount(collection)) return *n;
  return CountDocuments(collection, {});
}

Result<std::string> InsertOne(std::string_view collection, const boost::json::object& doc) {
  auto body = Bson::FromJson(doc);
  if (!body) return std::unexpected(body.error());
  std::string id;
  bson_iter_t it;
  if (bson_iter_init_find(&it, body->get(), "_id")) {
    if (BSON_ITER_HOLDS_OID(&it)) {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&it), hex);
      id = hex;
    }
  } else {
    // The id goes first, where the drivers put it.
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    Bson withId;
    BSON_APPEND_OID(withId.get(), "_id", &oid);
    bson_concat(withId.get(), body->get());
    *body = std::move(withId);
    char hex[25];
    bson_oid_to_string(&oid, hex);
    id = hex;
  }
  auto options = WithDeadline({});
  if (!options) return std::unexpected(options.error());

  // A document with an "_id" of another type still names one document: its key is the JSON of that id.
  const auto guard = id.empty()
                         ? LockWrite(collection, doc)
                         : LockWriteOf(collection, boost::json::serialize(boost::json::object{{"$oid", id}}));
  if (!guard) return std::unexpected(guard.error());
  auto lease = database::MongoDb().Collection(collection);
  Reply reply;
  bson_error_t err{};
  if (!mongoc_collection_insert_one(lease.get(), body->get(), options->get(), &reply.doc, &err))
    return std::unexpected(DriverError(err));
  return id;
}

Result<UpdateResult> UpdateOne(std::string_view collection, const boost::json::object& filter,
                               const boost::json::object& update, bool upsert) {
  boost::json::object statement{{"q", filter}, {"u", update}, {"upsert", upsert}};
  const auto guard = LockWrite(collection, filter);
  if (!guard) return std::unexpected(guard.error());
  auto reply = WriteCommand(collection, {{"update", collection}, {"updates", boost::json::array{statement}}});
  if (!reply) return std::unexpected(reply.error());
  UpdateResult res;
  if (const auto* up = reply->if_contains("upserted"); up != nullptr && up->is_array())
    res.upserted = static_cast<int64_t>(up->get_array().size());
  res.matched = Number(*reply, "n") - res.upserted;
  res.modified = Number(*reply, "nModified");
  return res;
}

Result<int64_t> DeleteOne(std::string_view collection, const boost::json::object& filter) {
  boost::json::object statement{{"q", filter}, {"limit", 1}};
  const auto guard = LockWrite(collection, filter);
  if (!guard) return std::unexpected(guard.error());
  auto reply = WriteCommand(collection, {{"delete", collection}, {"deletes", boost::json::array{statement}}});
  if (!reply) return std::unexpected(reply.error());
  return Number(*reply, "n");
}

// ---- find-one-and-update, indexes -----------------------------------------------------------------------

namespace {

struct FindAndModifyOpts {
  mongoc_find_and_modify_opts_t* p = mongoc_find_and_modify_opts_new();
  FindAndModifyOpts() = default;
  FindAndModifyOpts(const FindAndModifyOpts&) = delete;
  FindAndModifyOpts& operator=(const FindAndModifyOpts&) = delete;
  ~FindAndModifyOpts() { mongoc_find_and_modify_opts_destroy(p); }
};

}  // namespace

Result<std::optional<boost::json::object>> FindOneAndUpdate(std::string_view collection,
                                                            const boost::json::object& filter,
                                                            const boost::json::object& update,
                                                            const FindOneAndUpdateOptions& options) {
  auto query = Bson::FromJson(filter);
  if (!query) return std::unexpected(query.error());
  auto change = Bson::FromJson(update);
  if (!change) return std::unexpected(change.error());
  auto fields = Bson::FromJson(options.projection);
  if (!fields) return std::unexpected(fields.error());
  auto extra = Bson::FromJson({{"maxTimeMS", kOperationTimeoutMs}});
  if (!extra) return std::unexpected(extra.error());

  FindAndModifyOpts opts;
  int flags = MONGOC_FIND_AND_MODIFY_NONE;
  if (options.upsert) flags |= MONGOC_FIND_AND_MODIFY_UPSERT;
  if (options.returnNew) flags |= MONGOC_FIND_AND_MODIFY_RETURN_NEW;
  if (!mongoc_find_and_modify_opts_set_update(opts.p, change->get()) ||
      !mongoc_find_and_modify_opts_set_flags(opts.p, static_cast<mongoc_find_and_modify_flags_t>(flags)) ||
      (!options.projection.empty() && !mongoc_find_and_modify_opts_set_fields(opts.p, fields->get())) ||
      !mongoc_find_and_modify_opts_append(opts.p, extra->get()))
    return Fail("findAndModify: invalid options");

  const auto guard = LockWrite(collection, filter);
  if (!guard) return std::unexpected(guard.error());
  auto lease = database::MongoDb().Collection(collection);
  Reply reply;
  bson_error_t err{};
  if (!mongoc_collection_find_and_modify_with_opts(lease.get(), query->get(), opts.p, &reply.doc, &err))
    return std::unexpected(DriverError(err));
  auto out = ToJson(&reply.doc);
  if (!out) return std::unexpected(out.error());
  const auto* value = out->if_contains("value");
  if (value == nullptr || !value->is_object()) return std::optional<boost::json::object>();
  return std::optional<boost::json::object>(value->get_object());
}

Status CreateIndex(std::string_view collection, const boost::json::object& keys, std::string_view name,
                   bool unique) {
  boost::json::object index{{"key", keys}, {"name", name}};
  if (unique) index["unique"] = true;
  auto cmd = Bson::FromJson({{"createIndexes", collection},
                             {"indexes", boost::json::array{index}},
                             {"maxTimeMS", kOperationTimeoutMs}});
  if (!cmd) return std::unexpected(cmd.error());
  auto lease = database::MongoDb().Collection(collection);
  Reply reply;
  bson_error_t err{};
  if (!mongoc_collection_write_command_with_opts(lease.get(), cmd->get(), nullptr, &reply.doc, &err))
    return std::unexpected(DriverError(err));
  return {};
}

}  // namespace mongo
