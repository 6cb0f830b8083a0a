/*
 * Opens the process's PostgreSQL and MongoDB connections and hands them out through accessors.
 * Init runs first, PostgreSQL before MongoDB, and stops at the first failure. Each connection is
 * stored only after its own setup has succeeded. The ping functions report a missing connection as
 * an error, while the accessors for PgSQL and MongoDb expect a successful Init.
 */
#include "database/database.hpp"

#include <chrono>

#include "logger/logger.hpp"

namespace database {

namespace {

// Each member is null until its Init step has succeeded; the ping functions test for that.
struct Handles {
  std::shared_ptr<PgPool> pg;
  std::shared_ptr<MongoPool> mongo;
  std::unique_ptr<MongoDatabase> db;
};

// Written by Init before any other thread starts; read-only afterwards.
Handles& handles() {
  static Handles h;
  return h;
}

// Milliseconds shared by connecting and the first ping, not granted to each.
constexpr int kMongoBudgetMs = 10000;

// Runs `cmd` (taken over and freed here) on the admin database; on success `inspect` sees the reply.
template <class Inspect>
bool AdminCommand(mongoc_client_t* client, bson_t* cmd, bson_error_t& err, Inspect&& inspect) {
  // Left uninitialized on purpose: the driver fills it in, and inspect may use it only during its
  // call, since it is destroyed right after.
  bson_t reply;
  const bool ok = mongoc_client_command_simple(client, "admin", cmd, nullptr, &reply, &err);
  bson_destroy(cmd);
  if (ok) inspect(reply);
  bson_destroy(&reply);  // initialized by the call, whether it succeeded or not
  return ok;
}

}  // namespace

Status InitPostgreSQL(const std::string& dsn) {
  auto pool = PgPool::Open(dsn, QueryLogger(&logger::Sugar(), QueryLogger::InfoLevel));
  if (!pool) {
    logger::Sugar().Errorf("failed to connect to PostgreSQL: {}", pool.error().message);
    return std::unexpected(pool.error());
  }
  handles().pg = std::move(*pool);
  return {};
}

Status InitMongo(const std::string& uri, bool writeLeases) {
  // The clock starts before connecting, so the time that takes is deducted from the ping's limit.
  // The steady clock keeps a change of system time from altering it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMongoBudgetMs);
  auto pool = MongoPool::Connect(uri, kMongoBudgetMs);
  if (!pool) {
    logger::Sugar().Errorln("Mongo connect error:", pool.error().message);
    return std::unexpected(pool.error());
  }
  bool ferretDb = false;
  {
    auto client = (*pool)->Pop();
    int remaining = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count());
    bson_error_t err{};
    // If connecting took 4000 ms, the ping gets 6000. A used-up budget becomes 1, because MongoDB
    // reads a maxTimeMS of 0 as no limit.
    auto ping = AdminCommand(
        client.get(), BCON_NEW("ping", BCON_INT32(1), "maxTimeMS", BCON_INT32(remaining > 0 ? remaining : 1)),
        err, [](const bson_t&) {});
    if (!ping) {
      // The message is copied out of err before returning, as err is a local buffer.
      Error e(err.message);
      logger::Sugar().Errorln("Mongo ping error:", e.message);
      return std::unexpected(e);
    }
    // FerretDB answers buildInfo with its own version beside the MongoDB version it imitates.
    AdminCommand(client.get(), BCON_NEW("buildInfo", BCON_INT32(1)), err,
                 [&](const bson_t& reply) { ferretDb = bson_has_field(&reply, "ferretdbVersion"); });
  }
  // Reached only after the ping succeeded. A failed buildInfo does not stop the start: ferretDb
  // then stays false.
  handles().mongo = *pool;
  // The address goes into the log only with its password masked.
  logger::Sugar().Infoln("MongoDB connected:", MaskMongoPassword(uri));
  handles().db = std::make_unique<MongoDatabase>(*pool, MongoDatabaseName(uri), writeLeases, ferretDb);
  return {};
}

Status Init(const config::Config& cfg) {
  // If MongoDB fails later, the PostgreSQL pool stays stored; nothing here closes it again.
  if (auto s = InitPostgreSQL(cfg.PostgresDSN); !s) return s;
  // MONGO_WRITE_LEASE: on when INSTANCE_ID is set, unless told otherwise.
  auto leases = config::OnOffAuto("MONGO_WRITE_LEASE", cfg.InstanceIDExplicit);
  // A setting that cannot be read stops Init before MongoDB is contacted.
  if (!leases) return std::unexpected(leases.error());
  return InitMongo(cfg.MongoDSN, *leases);
}

// Runs a trivial query, so success shows that a statement really went to the server and back, not
// just that a pool exists.
Status PingPostgreSQL() {
  if (!handles().pg) return Fail("PostgreSQL is not initialised");
  auto r = handles().pg->Exec("SELECT 1");
  if (!r) return std::unexpected(r.error());
  return {};
}

Status PingMongo() {
  if (!handles().mongo) return Fail("MongoDB is not initialised");
  auto client = handles().mongo->Pop();
  bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
  bson_error_t err{};
  bson_t reply;
  const bool ok = mongoc_client_command_simple(client.get(), "admin", cmd, nullptr, &reply, &err);
  bson_destroy(cmd);
  bson_destroy(&reply);
  // err is filled by the driver and is still valid here, as only the command and the reply were
  // destroyed.
  if (!ok) return Fail(err.message);
  return {};
}

// Call only after InitPostgreSQL has succeeded: this dereferences a pointer that is null until
// then.
PgPool& PgSQL() {
  return *handles().pg;
}
// Returns the shared pointer itself, which is null before InitMongo succeeds, so a caller can test
// it.
const std::shared_ptr<MongoPool>& MongoClient() {
  return handles().mongo;
}
// Needs a successful InitMongo first, since the database object is created as its last step.
const MongoDatabase& MongoDb() {
  return *handles().db;
}

}  // namespace database
