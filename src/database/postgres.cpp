#include "database/postgres.hpp"

namespace database {

namespace {

// Errors after which the connection is of no more use: a server that became a standby after a fail-over
// (25006 read_only_sql_transaction; with several hosts and target_session_attrs=read-write in the DSN a new
// dial finds the primary) or one that is shutting down (class 57P: admin shutdown, crash, cannot connect).
bool DropsConnection(const pqxx::sql_error& e) {
  const std::string& state = e.sqlstate();
  return state == "25006" || state.starts_with("57P");
}

}  // namespace

PgPool::PgPool(std::string dsn, QueryLogger log, size_t maxConnections)
    : dsn_(std::move(dsn)), log_(log), max_(maxConnections == 0 ? 1 : maxConnections) {}

Result<std::shared_ptr<PgPool>> PgPool::Open(std::string dsn, QueryLogger log, size_t maxConnections) {
  auto pool = std::make_shared<PgPool>(std::move(dsn), log, maxConnections);
  auto first = pool->Acquire();
  if (!first) return std::unexpected(first.error());
  pool->Release(std::move(*first));
  return pool;
}

Result<std::unique_ptr<pqxx::connection>> PgPool::Acquire() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
    ++open_;
  }
  try {
    return std::make_unique<pqxx::connection>(dsn_);
  } catch (const std::exception& e) {
    std::lock_guard lock(mu_);
    --open_;
    cv_.notify_one();
    return std::unexpected(Error(e.what()));
  }
}

void PgPool::Release(std::unique_ptr<pqxx::connection> conn) {
  std::lock_guard lock(mu_);
  if (conn && conn->is_open()) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;  // a broken connection is dropped; the next caller dials a new one
  }
  cv_.notify_one();
}

Result<pqxx::result> PgPool::Run(const std::string& sqlForLog,
                                 const std::function<pqxx::result(pqxx::work&)>& fn) {
  auto begin = std::chrono::steady_clock::now();
  auto conn = Acquire();
  if (!conn) {
    log_.Trace(
        begin, [&] { return std::pair<std::string, int64_t>(sqlForLog, -1); }, &conn.error());
    return std::unexpected(conn.error());
  }
  Result<pqxx::result> out = std::unexpected(Error("no result"));
  try {
    pqxx::work w(**conn);
    pqxx::result r = fn(w);
    w.commit();
    out = std::move(r);
  } catch (const pqxx::broken_connection& e) {
    conn->reset();
    out = std::unexpected(Error(e.what()));
  } catch (const pqxx::sql_error& e) {
    if (DropsConnection(e)) conn->reset();
    out = std::unexpected(Error(e.what()));
  } catch (const std::exception& e) {
    out = std::unexpected(Error(e.what()));
  }
  Release(std::move(*conn));
  int64_t rows = -1;
  if (out)
    rows = out->affected_rows() > 0 ? static_cast<int64_t>(out->affected_rows())
                                    : static_cast<int64_t>(out->size());
  log_.Trace(
      begin, [&] { return std::pair<std::string, int64_t>(sqlForLog, rows); }, out ? nullptr : &out.error());
  return out;
}

}  // namespace database
