#pragma once
// MongoDB: one client pool for the process and the database named by the URI. Callers check a client out
// for the length of one operation.
#include <memory>
#include <string>
#include <string_view>

#include <mongoc/mongoc.h>

#include "database/mongo_write_locks.hpp"
#include "domain/error.hpp"

namespace database {

struct MongoClientDeleter {
  mongoc_client_pool_t* pool;
  void operator()(mongoc_client_t* c) const { mongoc_client_pool_push(pool, c); }
};
using MongoClientLease = std::unique_ptr<mongoc_client_t, MongoClientDeleter>;

struct MongoCollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using MongoCollectionPtr = std::unique_ptr<mongoc_collection_t, MongoCollectionDeleter>;

class MongoPool {
 public:
  // Connects and pings within `budgetMs` together; the errors carry the driver's text.
  static Result<std::shared_ptr<MongoPool>> Connect(const std::string& uri, int budgetMs);
  ~MongoPool();
  MongoPool(const MongoPool&) = delete;
  MongoPool& operator=(const MongoPool&) = delete;

  MongoClientLease Pop() const { return MongoClientLease(mongoc_client_pool_pop(pool_), {pool_}); }

 private:
  explicit MongoPool(mongoc_client_pool_t* p) : pool_(p) {}
  mongoc_client_pool_t* pool_;
};

// The database handle: the pool, the database name and the locks that serialise this process's writes of
// one document (see mongo_write_locks.hpp).
class MongoDatabase {
 public:
  MongoDatabase(std::shared_ptr<MongoPool> pool, std::string name, bool writeLeases = false,
                bool ferretDb = false)
      : pool_(std::move(pool)),
        name_(std::move(name)),
        writeLocks_(std::make_unique<MongoWriteLocks>()),
        writeLeases_(writeLeases),
        ferretDb_(ferretDb) {}
  const std::string& name() const { return name_; }
  MongoWriteLocks& WriteLocks() const { return *writeLocks_; }
  // Whether writes also take a lease shared with other processes (several instances on one store).
  bool WriteLeases() const { return writeLeases_; }
  // Whether the server is FerretDB (its buildInfo names its own version): it neither sorts nor counts
  // through an index, so the store layer shapes some reads for it (see repositories/mongo/collection.hpp).
  bool FerretDb() const { return ferretDb_; }

  // A client checked out for one operation and the named collection on it; both go back when released.
  struct CollectionLease {
    MongoClientLease client;
    MongoCollectionPtr collection;
    mongoc_collection_t* get() const { return collection.get(); }
  };
  CollectionLease Collection(std::string_view collection) const;

 private:
  std::shared_ptr<MongoPool> pool_;
  std::string name_;
  std::unique_ptr<MongoWriteLocks> writeLocks_;
  bool writeLeases_;
  bool ferretDb_;
};

// The database name of a URI: its path after the host list, without the "?…" options; "" when none.
std::string MongoDatabaseName(std::string_view uri);
// The URI with the password of its user-information part masked, for logs.
std::string MaskMongoPassword(std::string_view uri);

}  // namespace database
