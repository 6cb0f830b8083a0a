#pragma once
// Writes of one document across processes. This process's writes of a document already run one at a time
// (database/mongo_write_locks.hpp); when several instances share the local MongoDB-wire server, whose
// updates are a read, a change and a write back, they also take a Redis lease:
//
//   - a write that names one document by "_id" takes that document's lease, unless a whole-collection
//     lease is held;
//   - a write by any other filter takes the collection's lease, once no document lease of it is held.
//
// A lease names its holder (a random token) and lapses after its TTL, so a process that dies holding one
// stops blocking the others after that. The release deletes it only while it still holds the token.
#include <chrono>
#include <string>
#include <string_view>

#include "domain/error.hpp"

namespace mongo {

struct WriteLeaseOptions {
  std::chrono::milliseconds ttl{10000};   // twice the operation deadline
  std::chrono::milliseconds wait{15000};  // how long a writer waits for another's lease
};

class [[nodiscard]] WriteLease {
 public:
  // `key` the canonical text of the document's "_id" (see collection.cpp).
  static Result<WriteLease> Document(std::string_view collection, std::string_view key,
                                     const WriteLeaseOptions& options);
  static Result<WriteLease> Collection(std::string_view collection, const WriteLeaseOptions& options);

  WriteLease(WriteLease&& o) noexcept;
  WriteLease& operator=(WriteLease&&) = delete;
  WriteLease(const WriteLease&) = delete;
  WriteLease& operator=(const WriteLease&) = delete;
  ~WriteLease();

 private:
  WriteLease(std::string whole, std::string doc, std::string holders, std::string token)
      : whole_(std::move(whole)),
        doc_(std::move(doc)),
        holders_(std::move(holders)),
        token_(std::move(token)) {}
  std::string whole_;    // the collection's lease key
  std::string doc_;      // the document's lease key; "" for a collection lease
  std::string holders_;  // the document lease keys held now, by expiry
  std::string token_;    // "" once moved from
};

}  // namespace mongo
