/*
 * Hands out guards built from two levels of lock: a shared or exclusive lock per collection and a
 * mutex per document. The table mutex covers only lookups and user counts, so waiting for one
 * document does not hold up lookups of others. A thread must not request a second guard on a
 * collection it already holds.
 */
#include "database/mongo_write_locks.hpp"

#include <utility>

namespace database {

// Clearing the source's owner makes its destructor skip Release, so the locks are released once.
MongoWriteLocks::Guard::Guard(Guard&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      collection_(o.collection_),
      key_(std::move(o.key_)),
      slot_(o.slot_) {}

MongoWriteLocks::Guard::~Guard() {
  if (owner_ != nullptr) owner_->Release(*this);
}

MongoWriteLocks::Collection& MongoWriteLocks::CollectionOf(std::string_view name) {
  // The caller holds tableMu_.
  auto it = collections_.find(std::string(name));
  if (it == collections_.end()) it = collections_.emplace(name, std::make_unique<Collection>()).first;
  return *it->second;
}

MongoWriteLocks::Guard MongoWriteLocks::LockDocument(std::string_view collection, std::string key) {
  Collection* c = nullptr;
  Slot* slot = nullptr;
  {
    std::lock_guard table(tableMu_);
    c = &CollectionOf(collection);
    // Elements of an unordered_map stay where they are while others come and go.
    slot = &c->documents.try_emplace(key).first->second;
    // Counted before waiting, so a holder releasing meanwhile cannot erase the slot this caller
    // points to.
    ++slot->users;
  }
  c->whole.lock_shared();
  slot->mu.lock();
  return Guard(this, c, std::move(key), slot);
}

MongoWriteLocks::Guard MongoWriteLocks::LockCollection(std::string_view collection) {
  Collection* c = nullptr;
  {
    std::lock_guard table(tableMu_);
    c = &CollectionOf(collection);
  }
  c->whole.lock();
  return Guard(this, c, std::string(), nullptr);
}

void MongoWriteLocks::Release(Guard& g) {
  if (g.slot_ == nullptr) {
    g.collection_->whole.unlock();
    return;
  }
  g.slot_->mu.unlock();
  g.collection_->whole.unlock_shared();
  std::lock_guard table(tableMu_);
  // With a holder and one waiter, users goes from 2 to 1 and the slot stays; the next release
  // reaches 0 and erases it.
  if (--g.slot_->users == 0) g.collection_->documents.erase(g.key_);
}

std::size_t MongoWriteLocks::SlotsInUse() const {
  std::lock_guard table(tableMu_);
  std::size_t n = 0;
  for (const auto& [name, c] : collections_) n += c->documents.size();
  return n;
}

}  // namespace database
