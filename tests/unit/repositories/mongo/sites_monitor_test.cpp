// The BSON helpers and collection operations against the test MongoDB-wire store, and the answers of the
// configuration endpoints when the store fails.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "controllers/sites_monitor.hpp"
#include "database/database.hpp"
#include "repositories/mongo/bson_util.hpp"
#include "repositories/mongo/collection.hpp"
#include "repositories/sites_monitor_facade.hpp"
#include "support/override.hpp"
#include "support/test_env.hpp"

namespace {

namespace json = boost::json;

// Sends one JSON object through BSON and back. The nested "$set" shows that a key starting with
// "$" which is no extended type stays an ordinary key.
TEST(BsonUtil, RoundTripKeepsOrderNullsAndExtendedTypes) {
  json::object in = json::parse(R"({"z": 1, "a": null, "list": [], "big": 5000000000, "f": 1.5,
      "nested": {"$set": {"k": "v"}}, "_id": {"$oid": "0123456789abcdef01234567"}})")
                        .as_object();
  auto doc = mongo::Bson::FromJson(in);
  ASSERT_TRUE(doc) << doc.error().message;
  bson_iter_t it;
  // The type is read from the BSON itself, because the text compared at the end would look the
  // same if "_id" had been stored as a sub-document holding "$oid".
  ASSERT_TRUE(bson_iter_init_find(&it, doc->get(), "_id"));
  EXPECT_TRUE(BSON_ITER_HOLDS_OID(&it));
  // 5000000000 is above 2147483647, the largest 32-bit value, so the number must be stored as a
  // 64-bit integer.
  ASSERT_TRUE(bson_iter_init_find(&it, doc->get(), "big"));
  EXPECT_TRUE(BSON_ITER_HOLDS_INT64(&it));

  auto out = doc->ToJson();
  ASSERT_TRUE(out) << out.error().message;
  // Compared as text because Boost.JSON treats objects as equal whatever the order of their keys.
  // 1.5E0 is how its serializer writes the double 1.5.
  EXPECT_EQ(json::serialize(*out),
            R"({"z":1,"a":null,"list":[],"big":5000000000,"f":1.5E0,"nested":{"$set":{"k":"v"}},)"
            R"("_id":{"$oid":"0123456789abcdef01234567"}})");
}

// An "$oid" needs 24 hex digits. Any other text must fail the whole conversion instead of ending
// up as a plain sub-document.
TEST(BsonUtil, RejectsMalformedExtendedJson) {
  auto doc = mongo::Bson::FromJson({{"_id", {{"$oid", "not hex"}}}});
  EXPECT_FALSE(doc);
}

// The tests of this fixture share one database that is opened once, and each gets a collection
// name of its own.
class MongoStore : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_ENV(dsn, "VT_TEST_MONGO_DSN");
    // A static local is set once per process, so the first test opens the database and later ones
    // reuse the result. If opening failed, each of them stops at the assertion below.
    static const bool opened = [&] {
      std::string db = "unit_sm_" + boost::uuids::to_string(boost::uuids::random_generator()()).substr(0, 8);
      return database::InitMongo(dsn.substr(0, dsn.find_last_not_of('/') + 1) + "/" + db).has_value();
    }();
    ASSERT_TRUE(opened);
    // A new random name for each test, so the exact counts below start from an empty collection.
    collection_ = "Ops" + boost::uuids::to_string(boost::uuids::random_generator()()).substr(0, 8);
  }
  std::string collection_;
};

// The steps build on each other: "a" and "b" are inserted, "c" arrives by upsert, "a" is deleted,
// and two documents remain.
TEST_F(MongoStore, InsertFindCountUpdateDelete) {
  auto id = mongo::InsertOne(collection_, {{"name", "a"}, {"n", 1}});
  ASSERT_TRUE(id) << id.error().message;
  // The generated id comes back as its hex text, 12 bytes in 24 digits.
  EXPECT_EQ(id->size(), 24u);
  // An "_id" given by the caller is kept and returned in the same hex form.
  auto given =
      mongo::InsertOne(collection_, {{"_id", {{"$oid", "0123456789abcdef01234567"}}}, {"name", "b"}});
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, "0123456789abcdef01234567");

  // The projection drops "_id", which is random for "a" and would spoil the text comparison. No
  // sort is given, so the first element relies on the store returning documents in insertion
  // order.
  auto docs = mongo::Find(collection_, {}, {{"projection", {{"_id", 0}}}});
  ASSERT_TRUE(docs) << docs.error().message;
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ(json::serialize((*docs)[0]), R"({"name":"a","n":1})");
  auto byId = mongo::Find(collection_, {{"_id", {{"$oid", *id}}}});
  ASSERT_TRUE(byId);
  ASSERT_EQ(byId->size(), 1u);
  EXPECT_EQ((*byId)[0].at("_id").at("$oid"), json::value(*id));
  // An error becomes -1, which no count can equal, so a failed call shows up as a mismatch.
  EXPECT_EQ(mongo::CountDocuments(collection_, {{"name", "b"}}).value_or(-1), 1);

  // Nothing matches "c", so the upsert creates a document from the filter's name and the "$set"
  // fields; the Find further down checks both.
  auto up = mongo::UpdateOne(collection_, {{"name", "c"}}, {{"$set", {{"n", 3}}}}, true);
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(up->upserted, 1);
  up = mongo::UpdateOne(collection_, {{"name", "a"}}, {{"$set", {{"n", 2}}}}, false);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->matched, 1);
  EXPECT_EQ(up->modified, 1);
  // Without upsert, an update that matches nothing is a success with zero counts, not an error.
  up = mongo::UpdateOne(collection_, {{"name", "zz"}}, {{"$set", {{"n", 2}}}}, false);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->matched + up->upserted, 0);
  auto c = mongo::Find(collection_, {{"name", "c"}}, {{"projection", {{"_id", 0}}}});
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 1u);
  EXPECT_EQ(json::serialize((*c)[0]), R"({"name":"c","n":3})");

  // The second delete finds nothing and reports 0, again as a success.
  EXPECT_EQ(mongo::DeleteOne(collection_, {{"name", "a"}}).value_or(-1), 1);
  EXPECT_EQ(mongo::DeleteOne(collection_, {{"name", "a"}}).value_or(-1), 0);
  EXPECT_EQ(mongo::CountDocuments(collection_, {}).value_or(-1), 2);
}

TEST_F(MongoStore, ServerErrorsComeBackAsErrors) {
  // "n" holds text so that the "$inc" at the end has a value it cannot add to.
  ASSERT_TRUE(mongo::InsertOne(collection_, {{"name", "a"}, {"n", "text"}}));
  // "$in" takes an array, so the server rejects the number 5 and the query must yield an error,
  // not an empty list.
  auto bad = mongo::Find(collection_, {{"n", {{"$in", 5}}}});
  EXPECT_FALSE(bad);
  auto badUpdate = mongo::UpdateOne(collection_, {{"name", "a"}}, {{"$noSuchOperator", {{"n", 1}}}}, true);
  EXPECT_FALSE(badUpdate);
  // Accepted by the server as a command, refused as a write.
  auto writeError = mongo::UpdateOne(collection_, {{"name", "a"}}, {{"$inc", {{"n", 1}}}}, false);
  ASSERT_FALSE(writeError);
  // The server's text for a refused write must reach the caller too.
  EXPECT_FALSE(writeError.error().message.empty());
}

// ---- store failures at the API ----

struct SitesMonitorCall {
  // Used as the last part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  const char* body;
  ::Status (*handler)(http::Context&);
  const char* message;
};

// A replacement for a facade operation that fails as an unreachable store would.
template <class... A>
auto Failing() {
  // The std::unexpected converts to the result type of whichever operation is replaced. The
  // parameter types must be written out at each use, since a call without arguments gives nothing
  // to deduce them from.
  return [](A...) { return std::unexpected(Error("server selection timeout")); };
}

// Every store operation of the facade fails as an unreachable store would, and is restored after.
class StoreFailure : public ::testing::TestWithParam<SitesMonitorCall> {
 protected:
  // GoogleTest builds a new fixture for each case, so these replacements last for one test. All
  // seven are in place whichever handler runs.
  testenv::ScopedOverride<decltype(repositories::GetSiteMonitorConfig)> a_{repositories::GetSiteMonitorConfig,
                                                                           Failing()};
  testenv::ScopedOverride<decltype(repositories::GetSiteMonitorNameList)> b_{
      repositories::GetSiteMonitorNameList, Failing()};
  testenv::ScopedOverride<decltype(repositories::GetOneSiteMonitorConfig)> c_{
      repositories::GetOneSiteMonitorConfig, Failing<const std::string&>()};
  testenv::ScopedOverride<decltype(repositories::InsertSiteMonitorConfig)> d_{
      repositories::InsertSiteMonitorConfig, Failing<const domain::SitesMonitorConfig&>()};
  testenv::ScopedOverride<decltype(repositories::UpdateSiteMonitorConfig)> e_{
      repositories::UpdateSiteMonitorConfig,
      Failing<const std::string&, const domain::SitesMonitorConfig&>()};
  testenv::ScopedOverride<decltype(repositories::UpdateSiteMonitorPageConfig)> f_{
      repositories::UpdateSiteMonitorPageConfig,
      Failing<const std::string&, const domain::MonitorPageConfig&>()};
  testenv::ScopedOverride<decltype(repositories::DeleteSiteMonitorConfig)> g_{
      repositories::DeleteSiteMonitorConfig, Failing<const std::string&>()};
};

TEST_P(StoreFailure, AnswersTheStoreError) {
  const SitesMonitorCall& call = GetParam();
  // The handler is called directly and not through the router, so one method and path serve every
  // case.
  http::Request req{boost::beast::http::verb::post, "/api/sitesMonitor/manage/config/A", 11};
  req.body() = call.body;
  http::Context c(req, "127.0.0.1");
  // Supplies by hand the path parameter that the router would otherwise take from the URL.
  c.SetParams({{"name", "A"}});
  // The handler itself reports success: the store failure is written into the response, not
  // returned to the caller.
  ASSERT_TRUE(call.handler(c));
  EXPECT_EQ(c.ResponseStatus(), 500u);
  json::object body = json::parse(c.Response().body()).as_object();
  EXPECT_EQ(body.at("code"), 500);
  // An exact match, so the store's own text, "server selection timeout", is not part of this
  // message.
  EXPECT_EQ(body.at("message"), call.message);
  // The key must be absent altogether; a null value would fail here.
  EXPECT_FALSE(body.contains("data"));
}

// Shared by the three reading cases; kWrite serves create, update and page config, while delete
// has a text of its own in the table.
constexpr const char* kRead = "Database read failed. (MongoDb)";
constexpr const char* kWrite = "Database write failed. (MongoDb)";

// The lambda at the end names the cases, for example
// SitesMonitor/StoreFailure.AnswersTheStoreError/NameList.
INSTANTIATE_TEST_SUITE_P(
    SitesMonitor, StoreFailure,
    ::testing::Values(
        SitesMonitorCall{"NameList", "", controllers::GetSitesMonitorNameList, kRead},
        SitesMonitorCall{"AllConfig", "", controllers::GetSitesMonitorAllConfig, kRead},
        SitesMonitorCall{"OneConfig", "", controllers::GetSitesMonitorConfig, kRead},
        SitesMonitorCall{"Create", R"({"name":"A"})", controllers::CreateSitesMonitorConfig, kWrite},
        SitesMonitorCall{"Update", R"({"name":"A"})", controllers::UpdateSitesMonitorConfig, kWrite},
        SitesMonitorCall{"PageConfig", "{}", controllers::UpdateSitesMonitorPageConfig, kWrite},
        SitesMonitorCall{"Delete", "", controllers::DeleteSitesMonitorConfig,
                         "Database delete failed. (MongoDb)"}),
    [](const ::testing::TestParamInfo<SitesMonitorCall>& info) { return std::string(info.param.name); });

}  // namespace
