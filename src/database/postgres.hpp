#pragma once
// The PostgreSQL connection pool. Statements take their values as parameters, never spliced into the SQL;
// every statement is traced through the QueryLogger.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "database/query_logger.hpp"
#include "domain/error.hpp"

namespace database {

class PgPool {
 public:
  PgPool(std::string dsn, QueryLogger log, size_t maxConnections);
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // Opens the pool and one first connection to prove the DSN works.
  static Result<std::shared_ptr<PgPool>> Open(std::string dsn, QueryLogger log, size_t maxConnections = 16);

  // One parameterized statement in its own transaction.
  template <typename... Args>
  Result<pqxx::result> Exec(const std::string& sql, Args&&... args) {
    return Run(sql, [&](pqxx::work& w) { return w.exec_params(sql, std::forward<Args>(args)...); });
  }

  // Several statements in one transaction; `fn` returns the result that is traced (its row count). The
  // transaction commits when fn returns normally; a pqxx exception rolls it back and becomes the Error.
  Result<pqxx::result> Run(const std::string& sqlForLog, const std::function<pqxx::result(pqxx::work&)>& fn);

  const QueryLogger& logger() const { return log_; }

 private:
  class Lease;
  Result<std::unique_ptr<pqxx::connection>> Acquire();
  void Release(std::unique_ptr<pqxx::connection> conn);

  const std::string dsn_;
  const QueryLogger log_;
  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<pqxx::connection>> idle_;
  size_t open_ = 0;
};

}  // namespace database
