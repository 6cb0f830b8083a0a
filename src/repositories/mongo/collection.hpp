#pragma once
// The operations the store functions run on a collection of the server's database, with filters, updates
// and documents as JSON objects (extended JSON, see bson_util.hpp).
//
// Deadline: every operation carries "maxTimeMS" = kOperationTimeoutMs, so the server gives up on it after
// 5 seconds (MongoDB and FerretDB both take the field on reads and writes); choosing a server is bounded
// by the URI's serverSelectionTimeoutMS, which start-up caps. The driver in use has no client-side
// per-operation timeout, so a server that stops answering mid-reply is bounded only by socketTimeoutMS.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "domain/error.hpp"
#include "domain/json_fields.hpp"

namespace mongo {

inline constexpr int32_t kOperationTimeoutMs = 5000;

// Error::code of a lookup that found no document ("mongo: no documents in result").
inline constexpr std::string_view kNoDocuments = "mongo.no-documents";
inline Error NoDocuments() {
  return Error("mongo: no documents in result", std::string(kNoDocuments));
}

// A stored document as a record: the store's "_id" is the record's "id"; a failure reads
// "decode <what>: <cause>".
template <class T>
Result<T> FromDocument(boost::json::object doc, std::string_view what) {
  if (auto* id = doc.if_contains("_id")) {
    boost::json::value key = std::move(*id);
    doc.erase("_id");
    doc["id"] = std::move(key);
  }
  return jsonfields::FromValue<T>(boost::json::value(std::move(doc)), "decode " + std::string(what));
}

struct UpdateResult {
  int64_t matched = 0;
  int64_t modified = 0;
  int64_t upserted = 0;
};

// The matching documents, in natural order unless `opts` sorts them. `opts` takes the driver's find
// options: "projection", "sort", "skip", "limit", ...
Result<std::vector<boost::json::object>> Find(std::string_view collection, const boost::json::object& filter,
                                              const boost::json::object& opts = {});

// The number of matching documents.
Result<int64_t> CountDocuments(std::string_view collection, const boost::json::object& filter);

// The number of documents in the collection, as exact as CountDocuments with an empty filter.
//
// FerretDB 1.24 counts by decoding every document (about 90 µs each), so on it the count comes from its
// collection statistics, which are exact there up to a size: the SQLite handler counts the table's
// b-tree cells, the PostgreSQL handler runs ANALYZE, whose row count is exact while it reads every page
// of the table (up to 300 × default_statistics_target = 30,000 pages). A larger collection, a failed
// statistics call or any other server takes CountDocuments.
Result<int64_t> CountAll(std::string_view collection);

// Inserts one document; one without "_id" gets a new ObjectId first. Answers the ObjectId's 24 hex
// characters ("" when the document brought an "_id" of another type).
Result<std::string> InsertOne(std::string_view collection, const boost::json::object& doc);

// One-document update ("$set" and the other operators); with `upsert` a missing document is created from
// the filter's equality fields and the update.
Result<UpdateResult> UpdateOne(std::string_view collection, const boost::json::object& filter,
                               const boost::json::object& update, bool upsert);

// Deletes at most one matching document; answers how many were deleted (0 is no error).
Result<int64_t> DeleteOne(std::string_view collection, const boost::json::object& filter);

// ---- find-one-and-update, indexes -----------------------------------------------------------------------

// Error::code of a refused duplicate key; errors the server reports carry its code as decimal text.
inline constexpr std::string_view kDuplicateKey = "11000";

struct FindOneAndUpdateOptions {
  bool upsert = false;
  bool returnNew = false;          // the document after the change instead of before it
  boost::json::object projection;  // empty: every field
};

// One atomic find-and-modify; nothing when no document matched (and none was inserted).
Result<std::optional<boost::json::object>> FindOneAndUpdate(std::string_view collection,
                                                            const boost::json::object& filter,
                                                            const boost::json::object& update,
                                                            const FindOneAndUpdateOptions& options = {});

// Creates the index `name` over `keys` ({"field": 1, ...}) unless it exists already.
Status CreateIndex(std::string_view collection, const boost::json::object& keys, std::string_view name,
                   bool unique);

}  // namespace mongo
