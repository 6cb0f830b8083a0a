// The store layer's writes on the real MongoDB-wire server: concurrent updates of one document must all
// stay, whatever operators they use and whether or not their filter names the document by its "_id".
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "database/database.hpp"
#include "repositories/mongo/collection.hpp"
#include "support/test_env.hpp"

namespace {

namespace json = boost::json;

std::string RandomCollectionSuffix() {
  std::string u = boost::uuids::to_string(boost::uuids::random_generator()());
  std::erase(u, '-');
  return u.substr(0, 12);
}

class MongoWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_ENV(dsn, "VT_TEST_MONGO_DSN");
    static const bool opened = [&] {
      return database::InitMongo(dsn.substr(0, dsn.find_last_not_of('/') + 1) + "/unit_coll_" +
                                 RandomCollectionSuffix())
          .has_value();
    }();
    ASSERT_TRUE(opened);
    name_ = "Concurrent_" + RandomCollectionSuffix();
  }
  std::string name_;
};

// 200 updates from 32 threads: a third push to a list, a third add to a counter, a third set a field of
// their own. The local store applies each update as read, change, write back; without the layer's lock
// most of them are lost there.
TEST_F(MongoWrites, ConcurrentUpdatesOfOneDocumentAllStay) {
  const json::object byId{{"_id", "doc"}};
  ASSERT_TRUE(mongo::InsertOne(name_, {{"_id", "doc"}, {"list", json::array()}, {"n", 0}, {"tag", "a"}}));
  // A second document, updated by a filter that names no "_id" (the collection's lock), at the same time.
  ASSERT_TRUE(mongo::InsertOne(name_, {{"_id", "other"}, {"tag", "b"}, {"n", 0}}));

  constexpr int kThreads = 32;
  constexpr int kUpdates = 200;
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = next++; i < kUpdates; i = next++) {
        json::object update;
        switch (i % 3) {
          case 0:
            update = {{"$push", {{"list", i}}}};
            break;
          case 1:
            update = {{"$inc", {{"n", 1}}}};
            break;
          default:
            update = {{"$set", {{"f" + std::to_string(i), i}}}};
            break;
        }
        if (!mongo::UpdateOne(name_, byId, update, false)) ++failures;
        if (i % 10 == 0 && !mongo::UpdateOne(name_, {{"tag", "b"}}, {{"$inc", {{"n", 1}}}}, false))
          ++failures;
      }
    });
  threads.clear();
  ASSERT_EQ(failures, 0);

  auto docs = mongo::Find(name_, byId);
  ASSERT_TRUE(docs && docs->size() == 1);
  const json::object& doc = docs->front();
  int pushed = 0, sets = 0, incs = 0;
  for (int i = 0; i < kUpdates; ++i) {
    if (i % 3 == 0) ++pushed;
    if (i % 3 == 1) ++incs;
    if (i % 3 == 2) {
      ++sets;
      EXPECT_TRUE(doc.contains("f" + std::to_string(i))) << "the $set of f" << i << " was lost";
    }
  }
  EXPECT_EQ(doc.at("list").as_array().size(), static_cast<std::size_t>(pushed));
  EXPECT_EQ(json::value_to<int64_t>(doc.at("n")), incs);
  auto other = mongo::Find(name_, {{"_id", "other"}});
  ASSERT_TRUE(other && other->size() == 1);
  EXPECT_EQ(json::value_to<int64_t>(other->front().at("n")), kUpdates / 10);
  EXPECT_EQ(database::MongoDb().WriteLocks().SlotsInUse(), 0u);
}

}  // namespace
