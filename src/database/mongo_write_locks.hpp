#pragma once
// Serialises this process's writes of one MongoDB document.
//
// On MongoDB an update of one document is atomic. The local MongoDB-wire server applies an update as a
// read, a change and a write back with no isolation between concurrent writers, so two concurrent updates
// of one document there keep only one of them ($push, $inc and $set of different fields alike). Every write
// of the store layer therefore takes a lock around its store call:
//
//   - a write whose filter names one document by its "_id" takes that document's lock (and the
//     collection's lock shared), so writes of different documents still run side by side;
//   - a write by any other filter may touch any document: it takes the collection's lock alone.
//
// Locks are held only around the store call, never across calls; a document's slot goes away with its last
// holder, so the table holds only documents being written. On MongoDB this costs one uncontended lock.
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace database {

class MongoWriteLocks {
 public:
  MongoWriteLocks() = default;
  MongoWriteLocks(const MongoWriteLocks&) = delete;
  MongoWriteLocks& operator=(const MongoWriteLocks&) = delete;

  struct Collection;
  struct Slot;

  // Held while alive; releases on destruction.
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& o) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class MongoWriteLocks;
    Guard(MongoWriteLocks* owner, Collection* collection, std::string key, Slot* slot)
        : owner_(owner), collection_(collection), key_(std::move(key)), slot_(slot) {}
    MongoWriteLocks* owner_;
    Collection* collection_;
    std::string key_;
    Slot* slot_;  // null: the whole collection
  };

  // The document of `collection` whose key has the canonical text `key` (the JSON of its "_id").
  Guard LockDocument(std::string_view collection, std::string key);
  // Every document of `collection`.
  Guard LockCollection(std::string_view collection);

  // Document slots held or waited for now (for tests: none once every guard is gone).
  std::size_t SlotsInUse() const;

 private:
  Collection& CollectionOf(std::string_view name);
  void Release(Guard& g);

  mutable std::mutex tableMu_;
  std::unordered_map<std::string, std::unique_ptr<Collection>> collections_;  // a few names, kept
};

struct MongoWriteLocks::Slot {
  std::mutex mu;
  std::size_t users = 0;  // holders and waiters; guarded by the table's mutex
};

struct MongoWriteLocks::Collection {
  std::shared_mutex whole;                          // shared: one document; exclusive: any document
  std::unordered_map<std::string, Slot> documents;  // guarded by the table's mutex
};

}  // namespace database
