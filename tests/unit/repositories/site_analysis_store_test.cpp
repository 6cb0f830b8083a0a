// Site analysis against the real stores: the raw log copy into PostgreSQL (batches, the first bad row,
// exact text) and the record operations on the MongoDB-wire store.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "database/database.hpp"
#include "repositories/mongo/site_analysis.hpp"
#include "repositories/pgsql/original/log_original.hpp"
#include "support/test_env.hpp"

namespace {

namespace json = boost::json;
using dto::MqttLogItem;

// A UUID without its dashes has 32 hex digits; the first 24 have the form of an ObjectId, so the
// result can serve as a record id or a table name.
std::string RandomHex() {
  std::string u = boost::uuids::to_string(boost::uuids::random_generator()());
  std::erase(u, '-');
  return u.substr(0, 24);
}

// The number goes into the JSON as "n", which Numbers() reads back. When data is given it replaces
// that JSON and n is ignored; empty data means the default.
MqttLogItem Log(size_t n, std::string data = {}) {
  MqttLogItem m;
  m.cmdType = "201";
  m.gatewayId = "SN1";
  m.logTime = "2024-05-01 10:00:00";
  m.logData = data.empty() ? R"({"n":)" + std::to_string(n) + "}" : std::move(data);
  return m;
}

// Each test works in tables of its own with random names inside the shared schema "original", so
// rows of other tests do not show up in its results.
class RawCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_ENV(dsn, "VT_TEST_POSTGRES_DSN");
    // Statement logging is silent, as several tests make statements fail on purpose.
    auto pool =
        database::PgPool::Open(dsn, database::QueryLogger().LogMode(database::QueryLogger::Silent), 4);
    ASSERT_TRUE(pool) << pool.error().message;
    pool_ = *pool;
    // The tables are created inside this schema, so it has to exist first. IF NOT EXISTS lets each
    // test's SetUp repeat the statement.
    ASSERT_TRUE(pool_->Exec("CREATE SCHEMA IF NOT EXISTS \"original\""));
  }

  pgsql::QuerySitesAnalysisRecord NewTable() {
    auto t = pgsql::CreateSitesAnalysisRecordTableIn(*pool_, RandomHex());
    // EXPECT, since GoogleTest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(t) << t.error().message;
    return *t;
  }

  // The stored rows in id order: the "n" of each row's data.
  std::vector<int64_t> Numbers(const pgsql::QuerySitesAnalysisRecord& t) {
    // "->>" yields text, hence the cast; a row whose "n" is not a number would make the query
    // fail.
    auto r = pool_->Exec("SELECT (data->>'n')::bigint FROM " + Quoted(t) + " ORDER BY id");
    EXPECT_TRUE(r);
    std::vector<int64_t> out;
    for (const auto& row : *r) out.push_back(row[0].as<int64_t>());
    return out;
  }

  static std::string Quoted(const pgsql::QuerySitesAnalysisRecord& t) {
    // Drops the nine characters "original." and quotes the rest by itself: original.65f0… becomes
    // "original"."65f0…". The quotes are needed because an unquoted PostgreSQL name cannot start
    // with a digit.
    return "\"original\".\"" + t.Name.substr(9) + "\"";
  }

  std::shared_ptr<database::PgPool> pool_;
};

TEST_F(RawCopy, FirstBadRowStopsTheCopyAndKeepsTheRowsBefore) {
  // Two full batches and a short third one of five rows, so the bad row can sit at each kind of
  // batch edge.
  constexpr size_t kRows = pgsql::kOriginalBatchRows * 2 + 5;
  struct Case {
    const char* name;
    // Counted from zero, so it is also the number of rows that must be stored.
    size_t badAt;
    bool badTime;  // else data that is not JSON
  };
  const size_t b = pgsql::kOriginalBatchRows;
  // With batch size b, row b - 1 ends the first batch, b opens the second, 2b - 1 ends the second,
  // and kRows - 1 is the last row of the short batch.
  const Case cases[] = {
      {"first, data", 0, false},
      {"last of a batch, data", b - 1, false},
      {"first of a batch, data", b, false},
      {"last, data", kRows - 1, false},
      {"first, time", 0, true},
      {"first of a batch, time", b, true},
      {"last of a batch, time", 2 * b - 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table for each case, since rows kept by the case before would spoil the comparison.
    auto table = NewTable();
    std::vector<MqttLogItem> logs;
    for (size_t i = 0; i < kRows; ++i) logs.push_back(Log(i));
    if (c.badTime) {
      // A date without a time of day, which must be refused and not stored as midnight.
      logs[c.badAt].logTime = "2024-05-01";
    } else {
      logs[c.badAt].logData = "{not json";
    }
    auto st = pgsql::InsertSitesAnalysisRecords(table, logs);
    ASSERT_FALSE(st);
    // The two kinds of failure carry different messages. Only the beginning is compared because
    // more text follows it.
    EXPECT_TRUE(st.error().message.starts_with(c.badTime ? "logTime格式错误 logTime=2024-05-01 "
                                                         : "插入LogOriginalRecord数据失败 "))
        << st.error().message;
    // Rows 0 to badAt - 1 must be there and none after. For badAt = b - 1 that means the good rows
    // of the failing batch stay too, so dropping the batch as a whole would fail here.
    std::vector<int64_t> want(c.badAt);
    for (size_t i = 0; i < c.badAt; ++i) want[i] = static_cast<int64_t>(i);
    EXPECT_EQ(Numbers(table), want);
  }
}

// Covers characters that have a meaning in PostgreSQL's COPY text format: the tab parts columns,
// the backslash starts an escape, and \N alone stands for NULL.
TEST_F(RawCopy, StoresTextExactlyAndAppendsOnRerun) {
  auto table = NewTable();
  // These are raw strings, so \t and \\N reach the record as JSON escapes, backslash included, and
  // not as the characters they stand for.
  const std::vector<std::string> datas = {R"({"n":0,"s":"tab\there \\N back\\slash \"q\" \u00e9 é \n"})",
                                          R"({"n":1,"s":"\\N"})", R"({"n":2,"s":"\r\b\f"})"};
  std::vector<MqttLogItem> logs;
  for (size_t i = 0; i < datas.size(); ++i) logs.push_back(Log(i, datas[i]));
  // Two characters, a backslash and an N, as the whole field: they must come back as text, not as
  // NULL.
  logs[1].gatewayId = "\\N";
  // Here the tab is a real one, followed by a single backslash.
  logs[2].cmdType = "a\tb\\c";
  ASSERT_TRUE(pgsql::InsertSitesAnalysisRecords(table, logs));
  ASSERT_TRUE(pgsql::InsertSitesAnalysisRecord(table, Log(3)));
  // A rerun of the same record reuses the table and appends.
  auto again = pgsql::CreateSitesAnalysisRecordTableIn(*pool_, table.Name.substr(9));
  ASSERT_TRUE(again);
  ASSERT_TRUE(pgsql::InsertSitesAnalysisRecords(*again, {Log(4)}));

  // to_char fixes the form of the time, which would otherwise depend on the session's date style.
  auto r = pool_->Exec("SELECT sn, cmd_type, to_char(time, 'YYYY-MM-DD HH24:MI:SS'), data::text FROM " +
                       Quoted(table) + " ORDER BY id");
  ASSERT_TRUE(r);
  // Three rows from the list, one from the single insert, one from the rerun.
  ASSERT_EQ(r->size(), 5u);
  for (size_t i = 0; i < datas.size(); ++i) {
    EXPECT_EQ((*r)[i][0].as<std::string>(), logs[i].gatewayId);
    EXPECT_EQ((*r)[i][1].as<std::string>(), logs[i].cmdType);
    EXPECT_EQ((*r)[i][2].as<std::string>(), "2024-05-01 10:00:00");
    // jsonb keeps the value, not the spelling: compare as JSON.
    EXPECT_EQ(json::parse((*r)[i][3].as<std::string>()), json::parse(datas[i])) << i;
  }
  EXPECT_EQ(Numbers(table), (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

TEST_F(RawCopy, RefusesNulBytesBadIdsAndAMissingSession) {
  auto table = NewTable();
  for (int field = 0; field < 3; ++field) {
    MqttLogItem bad = Log(1);
    std::string& s = field == 0 ? bad.gatewayId : field == 1 ? bad.cmdType : bad.logData;
    // Puts a zero byte after the first character, so "SN1" is still four bytes long but would read
    // as "S" if handled as a C string. PostgreSQL text cannot hold such a byte.
    s.insert(1, 1, '\0');
    auto st = pgsql::InsertSitesAnalysisRecords(table, {Log(0), bad, Log(2)});
    ASSERT_FALSE(st) << field;
    EXPECT_TRUE(st.error().message.starts_with("插入LogOriginalRecord数据失败 ")) << st.error().message;
  }
  // Every round stores the row ahead of the bad one, n = 0, and stops there; a 2 in the list would
  // mean that the copy went on.
  EXPECT_EQ(Numbers(table), (std::vector<int64_t>{0, 0, 0}));

  // The id becomes part of a table name, so empty text, letters outside the hex digits and a quote
  // followed by SQL must all be refused.
  for (const char* id : {"", "65f0000000000000000000zz", "x\";DROP TABLE t;--0000000"})
    EXPECT_FALSE(pgsql::CreateSitesAnalysisRecordTableIn(*pool_, id)) << id;

  // A record made by hand has a null pointer where the session belongs, which must give an error
  // and not a crash.
  auto st = pgsql::InsertSitesAnalysisRecord(pgsql::QuerySitesAnalysisRecord{"original.x", nullptr}, Log(0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "please call CreateSitesAnalysisRecordTable to initialize the database first");
}

// ---- records ----

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_ENV(dsn, "VT_TEST_MONGO_DSN");
    // Opened once for all tests of this fixture. They share the database, so a test that counts
    // records needs a site name of its own.
    static const bool opened = [&] {
      std::string db = "unit_sa_" + RandomHex().substr(0, 8);
      return database::InitMongo(dsn.substr(0, dsn.find_last_not_of('/') + 1) + "/" + db).has_value();
    }();
    ASSERT_TRUE(opened);
  }

  static domain::SiteAnalysisConfigWrite Write(std::string sn, std::vector<std::string> period) {
    domain::SiteAnalysisConfigWrite w;
    w.Sn = std::move(sn);
    w.TimePeriod = std::move(period);
    w.Options = {true, true};
    w.User = "u";
    return w;
  }
};

TEST_F(Records, InsertUpdateAndResults) {
  // The first argument marks the record as made automatically and is read back below as Trigger
  // "auto".
  auto id = mongo::InsertSiteAnalysisConfig(true, Write("RA-" + RandomHex(), {"2024-05-01", "2024-05-02"}));
  ASSERT_TRUE(id) << id.error().message;
  auto c = mongo::GetSiteAnalysisConfig(*id);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Id, *id);
  // The two options come back as item names in this fixed order; a new record is pending and has
  // no results.
  EXPECT_EQ(c->Item, (std::vector<std::string>{"时间线", "运行时"}));
  EXPECT_EQ(c->Progress, "pending");
  EXPECT_EQ(c->Trigger, "auto");
  EXPECT_FALSE(c->Data.timeline);

  ASSERT_TRUE(mongo::InsertSiteAnalysisTimeline({{"2024-05-01 00:00:00", "online", std::nullopt, "d"}}, *id));
  // An empty runtime result is accepted, yet the record reads back as having none.
  ASSERT_TRUE(mongo::InsertSiteAnalysisRuntime({}, *id));
  c = mongo::GetSiteAnalysisConfig(*id);
  ASSERT_TRUE(c && c->Data.timeline);
  EXPECT_EQ(c->Data.timeline->at(0).data, "d");
  EXPECT_FALSE(c->Data.runtime);

  // The update changes the site and turns the first option off; afterwards only the second item is
  // left and the earlier timeline is gone.
  auto w = Write("RB", {"2024-06-01", "2024-06-01"});
  w.Options = {false, true};
  ASSERT_TRUE(mongo::UpdateSiteAnalysisConfig(*id, w));
  c = mongo::GetSiteAnalysisConfig(*id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Sn, "RB");
  EXPECT_EQ(c->Item, (std::vector<std::string>{"运行时"}));
  EXPECT_EQ(c->Trigger, "auto");  // an update keeps who created the record
  EXPECT_FALSE(c->Data.timeline);

  // The body now names another id than the record being updated. MongoDB does not let an update
  // change "_id", so the call must fail.
  w.Id = domain::ObjectId::FromHex(RandomHex()).value();
  EXPECT_FALSE(mongo::UpdateSiteAnalysisConfig(*id, w));
  ASSERT_TRUE(mongo::DeleteSiteAnalysisConfig(*id));
  EXPECT_FALSE(mongo::GetSiteAnalysisConfig(*id));
  // Deleting a record that is already gone succeeds, although reading it is an error.
  EXPECT_TRUE(mongo::DeleteSiteAnalysisConfig(*id));
}

TEST_F(Records, ListFiltersAndPages) {
  // The random site name keeps records of other tests out of the totals.
  const std::string sn = "RL-" + RandomHex();
  for (const char* day : {"2024-05-01", "2024-05-02", "2024-05-03"})
    ASSERT_TRUE(mongo::InsertSiteAnalysisConfig(false, Write(sn, {day, day})));
  ASSERT_TRUE(mongo::InsertSiteAnalysisConfig(true, Write(sn, {"2024-05-02", "2024-05-02"})));

  // Page 2 of size 2 holds the last two of four records, while the total counts all four.
  auto page = mongo::GetSiteAnalysisManageList(2, 2, {sn, std::nullopt, "", ""});
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->total, 4u);
  EXPECT_EQ(page->data.size(), 2u);
  EXPECT_EQ(page->pageNum, 2u);

  // Site, day and trigger must hold together: two records cover 2024-05-02, but only one of them
  // is automatic.
  auto day =
      mongo::GetSiteAnalysisManageList(1, 20, {sn, std::make_pair("2024-05-02", "2024-05-02"), "", "auto"});
  ASSERT_TRUE(day) << day.error().message;
  ASSERT_EQ(day->total, 1u);
  EXPECT_EQ(day->data[0].Trigger, "auto");
  EXPECT_EQ(day->data[0].TimePeriod, (std::vector<std::string>{"2024-05-02", "2024-05-02"}));

  // Skipping two pages of INT64_MAX rows does not fit into 64 bits, so the call must return an
  // error and not a wrapped offset.
  EXPECT_FALSE(mongo::GetSiteAnalysisManageList(3, INT64_MAX, {}));
}

}  // namespace
