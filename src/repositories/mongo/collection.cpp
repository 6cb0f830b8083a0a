#include "repositories/mongo/collection.hpp"

#include <memory>

#include <mongoc/mongoc.h>

#include "database/database.hpp"
#include "metrics/metrics.hpp"
#include "repositories/mongo/bson_util.hpp"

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

Error DriverError(const bson_error_t& err) {
  metrics::CountStoreError("mongodb");
  return Error(err.message);
}

int64_t Number(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return 0;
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
    return Fail(msg != nullptr && msg->is_string() ? std::string(msg->get_string()) : std::string(key));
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
  auto reply = WriteCommand(collection, {{"delete", collection}, {"deletes", boost::json::array{statement}}});
  if (!reply) return std::unexpected(reply.error());
  return Number(*reply, "n");
}

}  // namespace mongo
