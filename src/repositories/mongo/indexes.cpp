#include "repositories/mongo/indexes.hpp"

#include <array>
#include <string_view>

#include "logger/logger.hpp"
#include "repositories/mongo/batch_download.hpp"
#include "repositories/mongo/collection.hpp"

namespace mongo {

namespace {

struct Key {
  std::string_view field;
  int order = 0;  // 1 ascending, -1 descending; 0 ends the keys
};

struct ListIndex {
  std::string_view collection;
  std::string_view name;
  std::array<Key, 2> keys;
  bool unique;
};

// MongoDB serves each filtered page and lookup from these; FerretDB 1.24 keeps them too but neither
// sorts nor filters through them (see "Lists and lookups" in the README).
//   SiteAnalysisConfig  sn, trigger: the automatic analysis of a site and day, and a site's analyses;
//   BatchDownloadConfig sn / progress, newest first: the list filtered by site or state;
//   StatisticsShutdown  date, unique: one document per day (also made before each write of one).
constexpr std::array kIndexes{
    ListIndex{"SiteAnalysisConfig", "sn_1_trigger_1", {{{"sn", 1}, {"trigger", 1}}}, false},
    ListIndex{kBatchDownloadCollection, "sn_1__id_-1", {{{"sn", 1}, {"_id", -1}}}, false},
    ListIndex{kBatchDownloadCollection, "progress_1__id_-1", {{{"progress", 1}, {"_id", -1}}}, false},
    ListIndex{"StatisticsShutdown", "date_1", {{{"date", 1}, {}}}, true},
};

}  // namespace

Status CreateListIndexes() {
  Status first;
  for (const ListIndex& ix : kIndexes) {
    boost::json::object keys;
    for (const Key& k : ix.keys)
      if (k.order != 0) keys[k.field] = k.order;
    if (auto st = CreateIndex(ix.collection, keys, ix.name, ix.unique); !st) {
      logger::Log().Warn("MongoDB index", {logger::String("collection", ix.collection),
                                           logger::String("index", ix.name), logger::Err(st.error())});
      if (first) first = st;
    }
  }
  return first;
}

}  // namespace mongo
