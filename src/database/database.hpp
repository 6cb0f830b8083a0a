#pragma once
// The process's database handles, opened once at start-up and shared read-only afterwards.
#include <memory>

#include "config/config.hpp"
#include "database/mongo.hpp"
#include "database/postgres.hpp"
#include "domain/error.hpp"

namespace database {

// Opens PostgreSQL, then MongoDB; returns the first error (MongoDB is not contacted when PostgreSQL fails).
Status Init(const config::Config& cfg);
Status InitPostgreSQL(const std::string& dsn);
// `writeLeases`: writes also take a Redis lease per document (several instances on the local document
// store, see repositories/mongo/write_lease.hpp).
Status InitMongo(const std::string& uri, bool writeLeases = false);

// One round trip to each database (readiness checks); valid after a successful Init.
Status PingPostgreSQL();
Status PingMongo();

// Valid after a successful Init.
PgPool& PgSQL();
const std::shared_ptr<MongoPool>& MongoClient();
const MongoDatabase& MongoDb();

}  // namespace database
