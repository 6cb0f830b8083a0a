// The record lists on the real MongoDB-wire server: the indexes made at start-up, and pages that keep the
// order and the totals of the whole list across page ends, after updates, with and without a filter (the
// unfiltered total comes from the collection statistics on the local store).
#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <mongoc/mongoc.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "database/database.hpp"
#include "repositories/mongo/batch_download.hpp"
#include "repositories/mongo/bson_util.hpp"
#include "repositories/mongo/collection.hpp"
#include "repositories/mongo/indexes.hpp"
#include "repositories/mongo/site_analysis.hpp"
#include "support/test_env.hpp"

namespace domain {
// Failures show ids as their hex text.
inline void PrintTo(const ObjectId& id, std::ostream* os) {
  *os << id.Hex();
}
}  // namespace domain

namespace {

using domain::ObjectId;

std::string ListTestSuffix() {
  std::string u = boost::uuids::to_string(boost::uuids::random_generator()());
  std::erase(u, '-');
  return u.substr(0, 10);
}

class ListPages : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_ENV(dsn, "VT_TEST_MONGO_DSN");
    // A database of this fixture's own: the unfiltered lists and their totals cover every document.
    ASSERT_TRUE(database::InitMongo(dsn.substr(0, dsn.find_last_not_of('/') + 1) + "/unit_lists_" +
                                    ListTestSuffix()));
    sn_ = "LP-" + ListTestSuffix();
  }

  // Name → keys (as JSON text) of the collection's indexes.
  static std::vector<std::pair<std::string, std::string>> Indexes(std::string_view collection) {
    auto lease = database::MongoDb().Collection(collection);
    mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(lease.get(), nullptr);
    std::vector<std::pair<std::string, std::string>> out;
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor, &doc)) {
      auto o = mongo::ToJson(doc);
      if (o) out.emplace_back(std::string(o->at("name").as_string()), boost::json::serialize(o->at("key")));
    }
    mongoc_cursor_destroy(cursor);
    std::ranges::sort(out);
    return out;
  }

  // The ids of every page of `size` rows, in order; the totals of all pages must agree.
  template <class Fetch>
  static std::vector<ObjectId> AllPages(int64_t size, Fetch fetch, uint64_t& total) {
    std::vector<ObjectId> ids;
    for (int64_t page = 1;; ++page) {
      auto [rows, pageTotal] = fetch(page, size);
      if (page == 1) total = pageTotal;
      EXPECT_EQ(pageTotal, total) << "page " << page;
      if (rows.empty()) break;
      EXPECT_LE(rows.size(), static_cast<size_t>(size));
      ids.insert(ids.end(), rows.begin(), rows.end());
    }
    return ids;
  }

  std::string sn_;
};

TEST_F(ListPages, IndexesAreMadeAtStartAndAgainWithoutChange) {
  ASSERT_TRUE(mongo::CreateListIndexes());
  const auto sites = Indexes("SiteAnalysisConfig");
  const auto batches = Indexes(mongo::kBatchDownloadCollection);
  const auto days = Indexes("StatisticsShutdown");
  ASSERT_TRUE(mongo::CreateListIndexes());  // a restart
  EXPECT_EQ(Indexes("SiteAnalysisConfig"), sites);
  EXPECT_EQ(Indexes(mongo::kBatchDownloadCollection), batches);
  EXPECT_EQ(Indexes("StatisticsShutdown"), days);

  auto has = [](const auto& list, std::string name, std::string keys) {
    return std::ranges::find(list, std::pair{name, keys}) != list.end();
  };
  EXPECT_TRUE(has(sites, "sn_1_trigger_1", R"({"sn":1,"trigger":1})"));
  EXPECT_TRUE(has(batches, "sn_1__id_-1", R"({"sn":1,"_id":-1})"));
  EXPECT_TRUE(has(batches, "progress_1__id_-1", R"({"progress":1,"_id":-1})"));
  EXPECT_TRUE(has(days, "date_1", R"({"date":1})"));
}

// Site analyses list in the order they were made, also after an update (which moves a document in the
// table of FerretDB's PostgreSQL handler); the automatic analysis of a day is the first one of the list.
TEST_F(ListPages, SiteAnalysesPageInTheOrderTheyWereMade) {
  constexpr int kRecords = 23;
  std::vector<ObjectId> made;
  for (int i = 0; i < kRecords; ++i) {
    domain::SiteAnalysisConfigWrite w;
    w.Sn = i % 5 == 4 ? sn_ + "-other" : sn_;
    const std::string day = i % 2 == 0 ? "2024-05-01" : "2024-05-02";
    w.TimePeriod = {day, day};
    w.Options = {true, true};
    auto id = mongo::InsertSiteAnalysisConfig(/*autoTrigger=*/i >= 2, w);
    ASSERT_TRUE(id) << id.error().message;
    made.push_back(*id);
  }
  ASSERT_TRUE(mongo::UpdateSiteAnalysisResult("complete", made[0]));
  ASSERT_TRUE(mongo::UpdateSiteAnalysisDescription("changed", made[3]));

  auto list = [](domain::SiteAnalysisListFilter f) {
    return [f](int64_t page, int64_t size) {
      auto p = mongo::GetSiteAnalysisManageList(page, size, f);
      EXPECT_TRUE(p) << p.error().message;
      std::vector<ObjectId> ids;
      for (const auto& row : p->data) ids.push_back(row.Id);
      return std::pair{ids, p->total};
    };
  };
  uint64_t total = 0;
  EXPECT_EQ(AllPages(10, list({}), total), made);
  EXPECT_EQ(total, static_cast<uint64_t>(kRecords));
  EXPECT_EQ(mongo::CountDocuments("SiteAnalysisConfig", {}).value_or(-1), kRecords);

  std::vector<ObjectId> ofSite;
  for (int i = 0; i < kRecords; ++i)
    if (i % 5 != 4) ofSite.push_back(made[static_cast<size_t>(i)]);
  EXPECT_EQ(AllPages(4, list({sn_, std::nullopt, "", ""}), total), ofSite);
  EXPECT_EQ(total, ofSite.size());

  // Records 0 and 1 are manual; the first automatic one of 2024-05-01 is record 2, of 2024-05-02 record 3.
  auto first = mongo::FindAutoSiteAnalysis(sn_, "2024-05-01");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->Id, made[2]);
  first = mongo::FindAutoSiteAnalysis(sn_, "2024-05-02");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->Id, made[3]);
  EXPECT_EQ((*first)->Description, "changed");
  first = mongo::FindAutoSiteAnalysis(sn_, "2024-05-03");
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
}

TEST_F(ListPages, BatchDownloadsPageNewestFirst) {
  constexpr int kRecords = 23;
  std::vector<ObjectId> made;
  for (int i = 0; i < kRecords; ++i) {
    domain::BatchDownloadConfigWrite w;
    w.Sn = {i % 3 == 0 ? sn_ : sn_ + "-other", "X"};
    w.Description = "batch " + std::to_string(i);
    w.TimePeriod = {"2024-05-01", "2024-05-02"};
    auto id = mongo::InsertBatchDownloadConfig(w);
    ASSERT_TRUE(id) << id.error().message;
    made.push_back(*id);
  }
  ASSERT_TRUE(mongo::UpdateBatchDownloadResult("complete", {}, made[1]));
  std::ranges::reverse(made);

  auto list = [](std::optional<std::string> sn) {
    return [sn](int64_t page, int64_t size) {
      auto p = mongo::GetBatchDownloadManageList(page, size, sn, std::nullopt);
      EXPECT_TRUE(p) << p.error().message;
      std::vector<ObjectId> ids;
      for (const auto& row : p->Data) ids.push_back(row.Id);
      return std::pair{ids, p->Total};
    };
  };
  uint64_t total = 0;
  EXPECT_EQ(AllPages(10, list(std::nullopt), total), made);
  EXPECT_EQ(total, static_cast<uint64_t>(kRecords));

  std::vector<ObjectId> ofSite;
  for (size_t i = 0; i < made.size(); ++i)
    if ((kRecords - 1 - static_cast<int>(i)) % 3 == 0) ofSite.push_back(made[i]);
  EXPECT_EQ(AllPages(3, list(sn_), total), ofSite);
  EXPECT_EQ(total, ofSite.size());
}

}  // namespace
