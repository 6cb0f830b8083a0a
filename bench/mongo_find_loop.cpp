// The floor for a route that reads MongoDB: THREADS threads, each taking a client from one libmongoc pool
// (built from the same URI, so the same pool size as the server's), running the sites-monitor name list's
// find (all documents, projection {name: 1, _id: 0}, maxTimeMS 5000), reading every name, and giving the
// client back.
//
//   mongo_find_loop URI DATABASE COLLECTION THREADS SECONDS
//
// Prints "<finds per second> <p99 ms> <finds>".
#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct PoolFree {
  void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
};
struct UriFree {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
struct CollectionFree {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct CursorFree {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
// Owns a bson_t (whose alignment attribute keeps it out of std::unique_ptr's template argument).
class Doc {
 public:
  explicit Doc(bson_t* b) : b_(b) {}
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  ~Doc() { bson_destroy(b_); }
  const bson_t* get() const { return b_; }

 private:
  bson_t* b_;
};

// One find of every name; false on an error.
bool FindNames(mongoc_client_pool_t* pool, const char* db, const char* coll, const bson_t* filter,
               const bson_t* opts, std::vector<std::string>& names) {
  mongoc_client_t* client = mongoc_client_pool_pop(pool);
  bool ok = true;
  {
    std::unique_ptr<mongoc_collection_t, CollectionFree> c(mongoc_client_get_collection(client, db, coll));
    std::unique_ptr<mongoc_cursor_t, CursorFree> cur(
        mongoc_collection_find_with_opts(c.get(), filter, opts, nullptr));
    const bson_t* doc = nullptr;
    names.clear();
    while (mongoc_cursor_next(cur.get(), &doc)) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, doc, "name") && BSON_ITER_HOLDS_UTF8(&it)) {
        uint32_t len = 0;
        const char* s = bson_iter_utf8(&it, &len);
        names.emplace_back(s, len);
      }
    }
    bson_error_t err;
    if (mongoc_cursor_error(cur.get(), &err)) {
      std::fprintf(stderr, "find failed: %s\n", err.message);
      ok = false;
    }
  }
  mongoc_client_pool_push(pool, client);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s URI DATABASE COLLECTION THREADS SECONDS\n", argv[0]);
    return 2;
  }
  const char* db = argv[2];
  const char* coll = argv[3];
  const int threads = std::max(1, std::atoi(argv[4]));
  const auto duration = std::chrono::seconds(std::max(1, std::atoi(argv[5])));
  mongoc_init();
  // Errors only: the store may not know every command the driver sends on closing ("endSessions").
  mongoc_log_set_handler(
      [](mongoc_log_level_t level, const char* domain, const char* message, void* data) {
        if (level <= MONGOC_LOG_LEVEL_ERROR) mongoc_log_default_handler(level, domain, message, data);
      },
      nullptr);
  int rc = 0;
  {
    bson_error_t err;
    std::unique_ptr<mongoc_uri_t, UriFree> uri(mongoc_uri_new_with_error(argv[1], &err));
    if (!uri) {
      std::fprintf(stderr, "bad URI: %s\n", err.message);
      return 2;
    }
    std::unique_ptr<mongoc_client_pool_t, PoolFree> pool(mongoc_client_pool_new(uri.get()));
    Doc filter(bson_new());
    // The server's command: the projection and its operation deadline.
    Doc opts(BCON_NEW("projection", "{", "name", BCON_INT32(1), "_id", BCON_INT32(0), "}", "maxTimeMS",
                      BCON_INT32(5000)));

    std::atomic<bool> failed{false};
    std::vector<std::vector<double>> latencies(static_cast<size_t>(threads));
    const auto until = Clock::now() + duration;
    {
      std::vector<std::jthread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          std::vector<std::string> names;
          auto& mine = latencies[static_cast<size_t>(t)];
          while (!failed.load(std::memory_order_relaxed)) {
            const auto start = Clock::now();
            if (start >= until) break;
            if (!FindNames(pool.get(), db, coll, filter.get(), opts.get(), names)) failed = true;
            mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          }
        });
      }
    }
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    if (failed || all.empty()) {
      rc = 1;
    } else {
      std::sort(all.begin(), all.end());
      const double p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
      const double seconds = std::chrono::duration<double>(duration).count();
      std::printf("%.2f %.3f %zu\n", static_cast<double>(all.size()) / seconds, p99, all.size());
    }
  }
  mongoc_cleanup();
  return rc;
}
