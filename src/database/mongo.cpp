/*
 * Builds the client pool from a URI and hands out collections on pooled clients; two text helpers
 * work on the URI itself. Connect caps the timeouts on a parsed URI before creating the pool,
 * since the pool takes its settings from there. Collection then pops a client per call, and the
 * returned lease gives it back when destroyed.
 */
#include "database/mongo.hpp"

#include <mutex>

namespace database {

namespace {

// mongoc_init must run before other driver calls; call_once lets concurrent or repeated Connect
// calls share a single initialisation.
void EnsureMongocInit() {
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
}

struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};

}  // namespace

MongoPool::~MongoPool() {
  mongoc_client_pool_destroy(pool_);
}

Result<std::shared_ptr<MongoPool>> MongoPool::Connect(const std::string& uriText, int budgetMs) {
  EnsureMongocInit();
  bson_error_t err{};
  std::unique_ptr<mongoc_uri_t, UriDeleter> uri(mongoc_uri_new_with_error(uriText.c_str(), &err));
  if (!uri) return Fail(err.message);
  // Connect and ping share one budget: neither server selection nor a connect may take longer.
  if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS) ||
      mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 0) > budgetMs)
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, budgetMs);
  // A shorter timeout in the URI is kept: with a budget of 5000, 30000 or no value becomes 5000,
  // while 2000 stays.
  if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS) ||
      mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, 0) > budgetMs)
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, budgetMs);

  mongoc_client_pool_t* raw = mongoc_client_pool_new_with_error(uri.get(), &err);
  if (raw == nullptr) return Fail(err.message);
  // The constructor is private, so make_shared cannot be used; from here the destructor owns the
  // raw pool.
  std::shared_ptr<MongoPool> pool(new MongoPool(raw));
  // The driver wants the error API and application name set before the first client is popped.
  mongoc_client_pool_set_error_api(raw, MONGOC_ERROR_API_VERSION_2);
  mongoc_client_pool_set_appname(raw, "vorra-toolbox");
  return pool;
}

MongoDatabase::CollectionLease MongoDatabase::Collection(std::string_view collection) const {
  CollectionLease lease{pool_->Pop(), nullptr};
  // The collection belongs to the popped client. The lease declares it after the client, so it is
  // destroyed first, before the client returns to the pool.
  lease.collection.reset(
      mongoc_client_get_collection(lease.client.get(), name_.c_str(), std::string(collection).c_str()));
  return lease;
}

std::string MongoDatabaseName(std::string_view uri) {
  // mongodb://[user:pass@]host1[:port1][,host2...]/[database][?options]: the path after the host list,
  // without the options (a replica-set URI always carries some).
  const size_t scheme = uri.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t slash = uri.find('/', start);
  if (slash == std::string_view::npos) return {};
  std::string_view path = uri.substr(slash + 1);
  return std::string(path.substr(0, path.find('?')));
}

std::string MaskMongoPassword(std::string_view uri) {
  size_t scheme = uri.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t hostEnd = uri.find('/', start);
  std::string_view authority =
      uri.substr(start, hostEnd == std::string_view::npos ? uri.npos : hostEnd - start);
  // The last '@' ends the user information, so an unescaped '@' inside a password is masked too.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, start + colon + 1));
  out += "xxxxx";
  out += uri.substr(start + at);
  return out;
}

}  // namespace database
