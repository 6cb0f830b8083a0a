#pragma once
// BSON documents as owned values, and their conversion to and from Boost.JSON objects.
//
// JSON objects are read as MongoDB extended JSON, so {"$oid": "<24 hex>"} becomes an ObjectId and
// {"$date": ...} a date; every other key, "$set" and the query operators included, stays a plain key. Key
// order is kept both ways. Documents are written as relaxed extended JSON: numbers as plain numbers,
// ObjectIds as {"$oid": ...}, null as null. Note that {"$regex": ..., "$options": ...} is read as a BSON
// regular expression, not as the query operator; build such a filter with the libbson API instead.
#include <utility>

#include <bson/bson.h>
#include <boost/json/object.hpp>

#include "domain/error.hpp"

namespace mongo {

// A document (for example one a cursor handed out, which the caller does not own) as a JSON object.
Result<boost::json::object> ToJson(const bson_t* doc);

// An owned bson_t (held by pointer: bson_t's alignment attribute rules out std::unique_ptr<bson_t>). A
// default-constructed Bson is an empty document.
class Bson {
 public:
  Bson() : doc_(bson_new()) {}
  // Takes ownership of a document made with bson_new / bson_new_from_* / bson_copy.
  explicit Bson(bson_t* adopt) : doc_(adopt) {}
  Bson(Bson&& o) noexcept : doc_(std::exchange(o.doc_, nullptr)) {}
  Bson& operator=(Bson&& o) noexcept {
    std::swap(doc_, o.doc_);
    return *this;
  }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  ~Bson() {
    if (doc_ != nullptr) bson_destroy(doc_);
  }

  bson_t* get() { return doc_; }
  const bson_t* get() const { return doc_; }

  static Result<Bson> FromJson(const boost::json::object& o);
  Result<boost::json::object> ToJson() const { return mongo::ToJson(doc_); }

 private:
  bson_t* doc_;
};

}  // namespace mongo
