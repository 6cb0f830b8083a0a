/*
 * Checks what QueryLogger writes for a traced statement and how two helpers read MongoDB URIs.
 * Each logger case installs a capturing sink as the global logger, builds a QueryLogger on
 * logger::Sugar(), traces one statement and inspects the captured entries. The URI tests are plain
 * string comparisons and share no state with it.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <mutex>

#include "support/log_capture.hpp"

#include "database/mongo.hpp"
#include "database/query_logger.hpp"

namespace {

using Capture = testenv::LogCapture;

TEST(QueryLogger, Branches) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    int level;
    milliseconds took;
    bool failed;
    const char* wantLevel;  // "" when nothing is written
    const char* wantStart;
  };
  // Levels run from 1 (silent) to 4 (everything). A failure outranks slowness, so 300ms with an
  // error gives ERROR, not WARN. The slow limit lies between 150ms and 250ms.
  const Case cases[] = {
      {"slow statement", 4, 250ms, false, "WARN", "[pgsql] slow sql duration="},
      {"fast statement", 4, 150ms, false, "INFO", "[pgsql] duration="},
      {"failure whatever its duration", 4, 1ms, true, "ERROR", "[pgsql] err=no rows duration="},
      {"slow failure", 4, 300ms, true, "ERROR", "[pgsql] err=no rows duration="},
      {"silent", 1, 300ms, true, "", ""},
      {"warn level drops fast statements", 3, 10ms, false, "", ""},
      {"error level drops slow statements", 2, 300ms, false, "", ""},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<Capture>();
    logger::Options o;
    o.sink = sink;
    logger::Install(o);
    database::QueryLogger q = database::QueryLogger(&logger::Sugar()).LogMode(c.level);
    Error err("no rows");
    int calls = 0;
    // Moving the start back by c.took imitates a statement of that duration without sleeping.
    q.Trace(
        steady_clock::now() - c.took,
        [&] {
          ++calls;
          return std::pair<std::string, int64_t>("SELECT 1", 7);
        },
        c.failed ? &err : nullptr);
    EXPECT_EQ(calls, 1) << c.name;  // the SQL is always obtained
    if (std::string(c.wantLevel).empty()) {
      EXPECT_TRUE(sink->entries.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(sink->entries.size(), 1u) << c.name;
    const std::string& e = sink->entries[0];
    // The tabs tie the match to the level column, so the same word inside the message cannot
    // satisfy it.
    EXPECT_NE(e.find(std::string("\t") + c.wantLevel + "\t"), std::string::npos) << c.name << e;
    EXPECT_NE(e.find(c.wantStart), std::string::npos) << c.name << e;
    EXPECT_NE(e.find(" rows=7 sql=SELECT 1"), std::string::npos) << c.name << e;
  }
  logger::Install({});
}

TEST(MongoUri, DatabaseNameIsThePathWithoutOptions) {
  EXPECT_EQ(database::MongoDatabaseName("mongodb://localhost:27017/VorraToolboxDbDev"), "VorraToolboxDbDev");
  EXPECT_EQ(database::MongoDatabaseName("mongodb://h:27017/dbx?authSource=admin"), "dbx");
  // Neither the commas between hosts nor the escaped slash in the password may be taken for the
  // start of the path.
  EXPECT_EQ(database::MongoDatabaseName("mongodb://u:p%2Fq@a:1,b:2,c:3/vt?replicaSet=rs0&w=majority"), "vt");
  EXPECT_EQ(database::MongoDatabaseName("mongodb://a:1,b:2/?replicaSet=rs0"), "");
  EXPECT_EQ(database::MongoDatabaseName("mongodb://h:27017"), "");
  EXPECT_EQ(database::MongoDatabaseName("mongodb://h:27017/"), "");
}

TEST(MongoUri, PasswordIsMaskedForLogs) {
  EXPECT_EQ(database::MaskMongoPassword("mongodb://u:s3cret@h:27017/db"), "mongodb://u:xxxxx@h:27017/db");
  // Without a password the URI comes back unchanged, user name included.
  EXPECT_EQ(database::MaskMongoPassword("mongodb://u@h:27017/db"), "mongodb://u@h:27017/db");
  EXPECT_EQ(database::MaskMongoPassword("mongodb://h:27017/db"), "mongodb://h:27017/db");
}

}  // namespace
