// Ingestion of a site-day's snapshot packages, against the fake platform and the test PostgreSQL.
#include <openssl/evp.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <stop_token>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <pqxx/pqxx>

#include "database/database.hpp"
#include "jobs/alarm_snapshot.hpp"
#include "support/package_builder.hpp"
#include "support/platform/platform_fixture.hpp"
#include "support/test_env.hpp"
#include "utils/timeutil/timeutil.hpp"

namespace {

namespace fs = std::filesystem;
using archivetest::Entry;
using archivetest::Format;
using testfake::PlatformTest;

// The fake platform is scripted by method and path; these must equal the paths the job requests.
constexpr std::string_view kListPath = "/hes-gateway/manage/selectAlarmSnapshotList";
constexpr std::string_view kSitePath = "/hes-gateway/manage/selectIotGatewayList";
// A package's fileUrl is appended to this, both when its download is scripted and when downloads
// are counted.
constexpr std::string_view kDownloadPrefix = "/hes-upload/v1/file/download/";

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters for every 3 input bytes, rounded up, plus a closing NUL
  // that its result does not count. For 5 bytes: 4 * ((5 + 2) / 3) + 1 = 9 bytes of room and a
  // result of 8, to which the string is then cut.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Keeps rows left in the database by earlier runs apart from this one's. The tag is digits alone,
// so it can also be part of an unquoted SQL identifier.
std::string randomTag() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd() % 1000);
}

struct Package {
  int64_t id;
  std::string fileName;
  // Pairs of a path inside the archive and the bytes stored there; the file name at the end of the
  // path decides how the job treats an entry.
  std::vector<Entry> entries;  // the package's content
  std::string startTime = "2023-11-14 01:00:00";
};

// Sets an environment variable for the scope and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // The old value is copied because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
    ::tzset();
  }
  ~EnvVar() {
    // A variable that was unset before is removed again, not left behind as an empty one, since
    // programs can tell the two apart.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
    ::tzset();
  }
  // A copy would restore the old value a second time, possibly in the middle of another scope.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  // Kept as a pointer, so the name must outlive the object; the uses here pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Joins the fake platform to a real database. A test scripts the platform's answers with Serve,
// runs the job with Ingest, then inspects the result, the stored rows and the number of downloads.
// sn_ ties these together: queries filter by it, so a test sees just its own site, and changing it
// starts afresh.
class AlarmSnapshotIngestTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so the failure has to
    // be checked before going on.
    if (HasFatalFailure()) return;
    VT_REQUIRE_ENV(dsn, "VT_TEST_POSTGRES_DSN");
    dsn_ = dsn;
    ASSERT_TRUE(database::InitPostgreSQL(dsn_));
    sn_ = "TVXSNAP" + randomTag();
    tmpRoot_ = std::make_unique<testenv::TempDir>();
    // TMPDIR points one level below the test's directory. That lets tests check two things: that
    // the job empties its temporary location, and that it touches nothing beside it.
    fs::create_directory(tmpRoot_->path() / "tmp");
    tmpEnv_ = std::make_unique<EnvVar>("TMPDIR", (tmpRoot_->path() / "tmp").string());
    // The download helper reads the CA bundle from the process environment only.
    caEnv_ = std::make_unique<EnvVar>("SSL_CERT_FILE", fake().caFile());
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp. reset on an empty pointer does nothing, so this also
    // works when SetUp returned early.
    caEnv_.reset();
    tmpEnv_.reset();
    PlatformTest::TearDown();
  }

  fs::path scratch() const { return tmpRoot_->path(); }

  // The platform's side of a site-day: the package list, the site information and each package's bytes.
  void Serve(const std::vector<Package>& packages, std::string zone = "Europe/Berlin") {
    boost::json::array list;
    for (const Package& p : packages) {
      // Built from the serial number and id, not from fileName, so a strange file name in a test
      // does not affect the download's address.
      const std::string url = "alarm/" + sn_ + "/" + std::to_string(p.id) + ".tgz";
      list.push_back({{"id", p.id},
                      {"codeType", 3},
                      {"fileName", p.fileName},
                      {"fileUrl", url},
                      {"linkId", sn_},
                      {"logTime", "2023-11-14"},
                      {"serialNumber", sn_},
                      {"startTime", p.startTime},
                      {"endTime", "2023-11-14 02:00:00"},
                      {"status", 1},
                      {"completeTime", "2023-11-14 02:00:05"}});
      // Sent as base64 because a gzip archive holds arbitrary bytes that a JSON script cannot
      // carry as text.
      fake().Script("GET", std::string(kDownloadPrefix) + url,
                    {{{"body_b64", base64(snappkg::archiveBytes(scratch(), Format::TarGz, p.entries))}}});
    }
    // Read before the call below moves the list away; the order in which arguments are evaluated
    // is not fixed, so it cannot be taken inside that call.
    const auto n = list.size();
    fake().Script("GET", kListPath, {Answer(Envelope(200, std::move(list), "", n))});
    fake().Script("GET", kSitePath,
                  {Answer(Envelope(200, boost::json::array{{{"id", sn_}, {"zoneInfo", zone}}}, "", 1))});
  }

  // Counts requests, not successes: a download that was answered with an error is included.
  size_t Downloads() {
    size_t n = 0;
    for (const auto& r : fake().Requests())
      n += std::string_view(r.at("path").as_string()).starts_with(kDownloadPrefix) ? 1 : 0;
    return n;
  }

  pqxx::result Sql(const std::string& sql, const std::string& param) {
    // A connection of its own, separate from the job's, so these queries see committed data and
    // nothing from a transaction still open.
    pqxx::connection c(dsn_);
    pqxx::work w(c);
    auto r = w.exec_params(sql, param);
    w.commit();
    return r;
  }
  // For statements without parameters, such as creating and dropping the trigger; without the
  // commit they would be rolled back when w is destroyed.
  void Sql(const std::string& sql) {
    pqxx::connection c(dsn_);
    pqxx::work w(c);
    w.exec(sql);
    w.commit();
  }
  // (file name, state) of this site's file records.
  std::vector<std::pair<std::string, int>> FileRecords() {
    // Ordered by id so that the result can be compared as a list.
    std::vector<std::pair<std::string, int>> out;
    for (const auto& row :
         Sql(R"(SELECT "file_name", "state" FROM "alarm_snapshot"."site_alarm_snapshot_file_record"
                                  WHERE "sn" = $1 ORDER BY "id")",
             sn_))
      out.emplace_back(row[0].as<std::string>(), row[1].as<int>());
    return out;
  }
  size_t DataRows() {
    return Sql(R"(SELECT count(*) FROM "alarm_snapshot"."site_alarm_snapshot_data" WHERE "sn" = $1)",
               sn_)[0][0]
        .as<size_t>();
  }

  Result<jobs::SnapshotRows> Ingest(const std::string& day = "2023-11-14") {
    // A default-constructed stop_token has no stop state, so this call can never be asked to stop.
    return jobs::GetAlarmSnapshotData(std::stop_token{}, sn_, day);
  }

  // Kept so that a test can open the database again with other session options.
  std::string dsn_;
  std::string sn_;
  std::unique_ptr<testenv::TempDir> tmpRoot_;
  std::unique_ptr<EnvVar> tmpEnv_;
  std::unique_ptr<EnvVar> caEnv_;
};

std::string jsonAt(const std::string& json, std::string_view key) {
  // Serialized again, so a string comes back with its quotes and a number as plain digits; at()
  // throws if the key is missing.
  return boost::json::serialize(boost::json::parse(json).as_object().at(key));
}

TEST_F(AlarmSnapshotIngestTest, StoresEverySnapshotOnceAndSkipsBadContent) {
  // One snapshot file with two records, whose times reappear in the expected rows below. The same
  // bytes are packed in three ways to tell acceptance by name and content from acceptance of the
  // data.
  const std::string wrapped = snappkg::snapFile({1699990000, 1699990060}, sn_, 20);
  // The first package yields three rows: one from the ten-digit JSON file and two from the
  // properly named zip. The truncated JSON, the zip with two members, notes.txt and 2023.zip yield
  // none and must not stop the rest. The second package adds one row from a nested directory.
  Serve({{11,
          "snap-" + sn_ + "-a.tgz",
          {{"1700000000", "  {\"a\":1}\n"},
           {"deep/er/20231114_191000_001.zip", snappkg::snapZip(scratch(), wrapped)},
           {"deep/1700000001", "{\"broken\":"},
           {"deep/notes.txt", "not a snapshot"},
           {"20231114_191000_002.zip",
            snappkg::archiveBytes(scratch(), Format::Zip, {{"one.bin", wrapped}, {"two.bin", wrapped}})},
           {"2023.zip", snappkg::snapZip(scratch(), wrapped)}}},
         {12, "snap-" + sn_ + "-b.tgz", {{"x/y/1699970000", "[1, 2]"}}}},
        "America/Chicago");

  auto rows = Ingest();
  ASSERT_TRUE(rows) << rows.error().message;

  // A multiset, because the order of the rows is not part of the check while duplicates are.
  std::multiset<std::tuple<std::string, std::string, std::string>> got;
  std::set<int64_t> recordIds;
  for (const auto& r : *rows) {
    EXPECT_EQ(r.sn, sn_);
    EXPECT_EQ(r.zoneInfo, "America/Chicago");
    recordIds.insert(r.fileRecordId);
    // Tells decoded snapshot records from JSON files passed through, since the two are compared
    // differently: the former by two of their keys, the latter by their full text.
    const bool snap = r.jsonData.starts_with("{\"timeStamp\"");
    got.emplace(timeutil::FormatDateTime(r.logTime), snap ? jsonAt(r.jsonData, "timeStamp") : r.jsonData,
                snap ? jsonAt(r.jsonData, "tovaxSn") : "");
  }
  // The times are UTC, although the site's zone is America/Chicago: 1700000000 is 22:13:20, and
  // 1699990000 lies 10000 seconds earlier, at 19:26:40. The first text has lost its surrounding
  // white space, while the space inside "[1, 2]" is kept.
  const std::multiset<std::tuple<std::string, std::string, std::string>> want{
      {"2023-11-14 22:13:20", "{\"a\":1}", ""},
      {"2023-11-14 19:26:40", "1699990000", "\"" + sn_ + "\""},
      {"2023-11-14 19:27:40", "1699990060", "\"" + sn_ + "\""},
      {"2023-11-14 13:53:20", "[1, 2]", ""}};
  EXPECT_EQ(got, want);
  // Two distinct ids for four rows: each row points to the record of the package it came from.
  EXPECT_EQ(recordIds.size(), 2u);
  EXPECT_EQ(FileRecords(), (std::vector<std::pair<std::string, int>>{{"snap-" + sn_ + "-a.tgz", 0},
                                                                     {"snap-" + sn_ + "-b.tgz", 0}}));
  EXPECT_TRUE(log_->Mentions("解析OLD告警快照文件失败"));
  EXPECT_TRUE(log_->Mentions("zip文件内容不正确"));
  EXPECT_EQ(log_->Count("忽略文件"), 2);  // notes.txt and 2023.zip
  EXPECT_EQ(Downloads(), 2u);
  EXPECT_TRUE(fs::is_empty(scratch() / "tmp"));

  // The scripts are unchanged, so the platform lists the same two packages again; the rows must
  // now come from the database.
  auto again = Ingest();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->size(), 4u);
  EXPECT_EQ(Downloads(), 2u) << "an ingested package is never fetched again";
  EXPECT_EQ(DataRows(), 4u);

  // A day the platform lists nothing for still answers what is stored.
  Serve({});
  auto stored = Ingest();
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->size(), 4u);
  EXPECT_EQ(Downloads(), 2u);
}

TEST_F(AlarmSnapshotIngestTest, DatabaseFailureLeavesThePackageWholeOrAbsent) {
  // Raises on this site's third row, whatever statement writes it.
  const std::string tag = "snap_fail_" + randomTag();
  // A sequence is used as the counter because nextval is not undone by a rollback, so the trigger
  // refuses one row and does not start counting again.
  Sql("CREATE SEQUENCE " + tag);
  Sql("CREATE FUNCTION " + tag + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.sn = '" + sn_ +
      "' AND nextval('" + tag +
      "') = 3 THEN RAISE EXCEPTION 'third row refused'; END IF; RETURN NEW; END $$");
  Sql("CREATE TRIGGER " + tag + R"( BEFORE INSERT ON "alarm_snapshot"."site_alarm_snapshot_data" FOR EACH ROW
       EXECUTE FUNCTION )" +
      tag + "()");
  // Cleans up even when an assertion leaves the test early; a trigger left on the shared table
  // would outlive this test.
  struct Drop {
    std::function<void()> fn;
    ~Drop() { fn(); }
  } drop{[&] {
    // The trigger goes first because PostgreSQL refuses to drop a function that a trigger still
    // depends on. IF EXISTS lets the whole sequence run twice, once by hand below and once in the
    // destructor.
    Sql(R"(DROP TRIGGER IF EXISTS )" + tag + R"( ON "alarm_snapshot"."site_alarm_snapshot_data")");
    Sql("DROP FUNCTION IF EXISTS " + tag + "()");
    Sql("DROP SEQUENCE IF EXISTS " + tag);
  }};

  // The first package has two rows, so the third row, the one refused, is the first to be written
  // for the second package.
  Serve({{21, "first-" + sn_, {{"1699950000", "1"}, {"1699950001", "2"}}},
         {22, "second-" + sn_, {{"1699950002", "3"}, {"1699950003", "4"}, {"1699950004", "5"}}}});
  auto failed = Ingest();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("third row refused"), std::string::npos) << failed.error().message;
  EXPECT_TRUE(log_->Mentions("文件解析记录数据库创建失败"));
  // The first package is stored whole, record and both rows, and of the second not even the file
  // record remains. That record is what marks a package as ingested, so leaving it would hide the
  // loss from the next run.
  EXPECT_EQ(FileRecords(), (std::vector<std::pair<std::string, int>>{{"first-" + sn_, 0}}));
  EXPECT_EQ(DataRows(), 2u);

  drop.fn();
  auto rerun = Ingest();
  ASSERT_TRUE(rerun) << rerun.error().message;
  // The two rows already stored plus the three of the package fetched anew. Downloads reach 3 in
  // the same way: two in the failed run and one now.
  EXPECT_EQ(rerun->size(), 5u);
  EXPECT_EQ(DataRows(), 5u);
  EXPECT_EQ(FileRecords().size(), 2u);
  EXPECT_EQ(Downloads(), 3u) << "only the rolled-back package is fetched again";
}

// Two ingestions of one site-day at once (two instances given the same day): each package stored once.
TEST_F(AlarmSnapshotIngestTest, ConcurrentIngestionsStoreEachPackageOnce) {
  Serve({{31, "one-" + sn_, {{"1699950000", "1"}, {"1699950001", "2"}}},
         {32, "two-" + sn_, {{"1699950002", "3"}, {"1699950003", "4"}, {"1699950004", "5"}}}});
  Result<jobs::SnapshotRows> a, b;
  {
    // Both threads are joined at the end of this block, so a and b are complete before they are
    // read.
    std::jthread first([&] { a = Ingest(); });
    std::jthread second([&] { b = Ingest(); });
  }
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(FileRecords().size(), 2u);
  EXPECT_EQ(DataRows(), 5u);
  // Both callers get the full day of 2 + 3 rows, including the one that found a package already
  // stored by the other.
  EXPECT_EQ(a->size(), 5u);
  EXPECT_EQ(b->size(), 5u);
}

TEST_F(AlarmSnapshotIngestTest, DayBoundsHoldInAnyServerAndSessionZone) {
  struct Zones {
    const char* process;
    const char* session;
  };
  // One zone lies behind UTC and the other ahead of it, and the pair is swapped in the second
  // round, so a slip in either direction moves a boundary row into the wrong day.
  const Zones cases[] = {{"America/Los_Angeles", "Asia/Tokyo"}, {"Asia/Tokyo", "America/Los_Angeles"}};
  int round = 0;
  for (const auto& z : cases) {
    SCOPED_TRACE(std::string(z.process) + " / " + z.session);
    // Restored at the end of each round, since the object lives in the loop's body.
    EnvVar tz("TZ", z.process);
    // Opens the database again with the session zone as a connection option, so the job's own
    // queries run under it.
    ASSERT_TRUE(database::InitPostgreSQL(dsn_ + " options='-c TimeZone=" + z.session + "'"));
    // A new site per round; otherwise the second round would find the first one's rows.
    sn_ = "TVXZONE" + randomTag();
    ++round;
    // 2024-04-30 23:59:59, 2024-05-01 00:00:00, 2024-05-01 23:59:59, 2024-05-02 00:00:00 (UTC)
    Package p{40 + round,
              "zones-" + sn_,
              {{"1714521599", "{}"}, {"1714521600", "{}"}, {"1714607999", "{}"}, {"1714608000", "{}"}}};
    p.startTime = "2024-05-01 23:59:59";
    Serve({p});

    auto day = jobs::GetAlarmSnapshotData(std::stop_token{}, sn_, "2024-05-01");
    ASSERT_TRUE(day) << day.error().message;
    std::vector<std::string> times;
    for (const auto& r : *day) times.push_back(timeutil::FormatDateTime(r.logTime));
    // Sorted so that the check does not depend on the order of the rows.
    std::sort(times.begin(), times.end());
    // The day includes its first second and excludes the next midnight: of the four rows just the
    // middle two belong to it.
    EXPECT_EQ(times, (std::vector<std::string>{"2024-05-01 00:00:00", "2024-05-01 23:59:59"}));

    auto next = jobs::GetAlarmSnapshotData(std::stop_token{}, sn_, "2024-05-02");
    ASSERT_TRUE(next) << next.error().message;
    // The row at 1714608000, left out of the day before, is the one found here, so the boundary
    // second is counted once.
    ASSERT_EQ(next->size(), 1u);
    EXPECT_EQ(timeutil::FormatDateTime(next->front().logTime), "2024-05-02 00:00:00");

    // What another reader of the tables sees: UTC wall-clock texts.
    auto stored = Sql(R"(SELECT "start_time"::text, "log_time"::text FROM
                         "alarm_snapshot"."site_alarm_snapshot_file_record" WHERE "sn" = $1)",
                      sn_);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][0].as<std::string>(), "2024-05-01 23:59:59");
    // Serve gives every package the logTime 2023-11-14, whatever its entries hold; the stored
    // value is that date at midnight.
    EXPECT_EQ(stored[0][1].as<std::string>(), "2023-11-14 00:00:00");
  }
  // Drops the session zone again, so that later tests in this process do not inherit it.
  ASSERT_TRUE(database::InitPostgreSQL(dsn_));
}

TEST_F(AlarmSnapshotIngestTest, HostileFileNamesStayInsideTheTemporaryDirectory) {
  // Named by the platform's file name, the download would land beside the temporary location.
  const std::string escape = "../../escape-" + sn_;
  // From a directory one level below tmp, "../../" leads here, so a download saved under the
  // platform's name would overwrite this file.
  const fs::path victim = scratch() / ("escape-" + sn_ + ".tgz");
  archivetest::spit(victim, "precious");
  // The second name is absolute. Joining an absolute path with std::filesystem's / operator
  // discards the left side, so it is a different way out than the dots.
  Serve({{31, escape, {{"1699950000", "{\"h\":1}"}}}, {32, "/abs/" + sn_ + "/x", {{"1699950001", "{}"}}}});
  auto rows = Ingest();
  EXPECT_TRUE(rows) << rows.error().message;
  // value_or lets the check fail with a size of 0 instead of throwing when the ingestion failed,
  // as the EXPECT above does not end the test.
  EXPECT_EQ(rows.value_or(jobs::SnapshotRows{}).size(), 2u);
  // The names are stored exactly as the platform gave them; what is restricted is their use as
  // paths.
  EXPECT_EQ(FileRecords(),
            (std::vector<std::pair<std::string, int>>{{escape, 0}, {"/abs/" + sn_ + "/x", 0}}));
  // Beside the temporary location nothing changed, and that location is empty again.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(scratch())) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{victim.filename().string(), "tmp"}));
  EXPECT_EQ(archivetest::slurp(victim), "precious");
  EXPECT_TRUE(fs::is_empty(scratch() / "tmp"));
  EXPECT_FALSE(fs::exists("/abs"));
}

TEST_F(AlarmSnapshotIngestTest, FailuresBeforeStoringEndTheCallAndStoreNothing) {
  struct Case {
    std::string name;
    // Run after sn_ has been renewed for the case. The lambdas capture this, not the value, so
    // they see the new serial number.
    std::function<void()> setUp;
    std::string error;  // a part of the call's error
    std::string log;    // a logged message
    // Shows how far the call got: 0 when the list or the site query ends it, 1 when the failure
    // comes after the package was fetched.
    size_t downloads;
  };
  const std::vector<Case> cases = {
      {"list refused", [] { fake().Script("GET", kListPath, {Answer(Envelope(500, nullptr, "busy"))}); },
       "[GetAlarmSnapshot] [QueryAlarmSnapshotInfo] 查询失败 code: 500, message: busy", "", 0},
      {"no such site",
       [this] {
         Serve({{51, "nosite-" + sn_, {{"1699950000", "{}"}}}});
         // Scripted after Serve, this takes the place of the site answer that Serve had set up.
         fake().Script("GET", kSitePath, {Answer(Envelope(200, boost::json::array{}, "", 0))});
       },
       "站点信息查询失败，未查询待站点数据。", "\"res\"", 0},
      {"bad start time",
       [this] {
         Package p{52, "badtime-" + sn_, {{"1699950000", "{}"}}};
         // The ISO form with T and Z does not fit the "date space time" layout that the other
         // packages use.
         p.startTime = "2023-11-14T01:00:00Z";
         Serve({p});
       },
       "parsing time", "StartTime格式错误", 1},
      {"not an archive",
       [this] {
         Serve({{53, "garbage-" + sn_, {{"1699950000", "{}"}}}});
         // The error page is taken as the package's content, so the failure shows up when it is
         // unpacked rather than when it is fetched.
         fake().Script("GET", std::string(kDownloadPrefix) + "alarm/" + sn_ + "/53.tgz",
                       {{{"body", "no such file"}, {"status", 404}}});
       },
       "", "解压快照包失败", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the scripts and the recorded requests, so Downloads counts this case alone.
    fake().Reset();
    // A fresh log for each case; otherwise a message from an earlier case could satisfy the check
    // below.
    log_ = std::make_shared<testfake::CapturedLog>();
    logger::Install({.production = false, .sink = log_});
    sn_ = "TVXFAIL" + randomTag();
    c.setUp();
    auto res = Ingest();
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message.find(c.error), std::string::npos) << res.error().message;
    if (!c.log.empty()) {
      EXPECT_TRUE(log_->Mentions(c.log));
    }
    EXPECT_TRUE(FileRecords().empty());
    EXPECT_EQ(DataRows(), 0u);
    EXPECT_EQ(Downloads(), c.downloads);
    EXPECT_TRUE(fs::is_empty(scratch() / "tmp"));
  }
}

TEST(SnapshotFileNamesTest, OnlyTheTwoFormsAreTaken) {
  // The old form is exactly ten digits and nothing else, so nine, eleven or an added extension
  // fail. The new form is eight, six and three digits joined by underscores and followed by a
  // lower-case ".zip" at the very end. No name in the table fits both.
  const std::vector<std::tuple<std::string, bool, bool>> cases = {
      {"1700000000", true, false},
      {"170000000", false, false},
      {"17000000001", false, false},
      {"170000000a", false, false},
      {"1700000000.json", false, false},
      {"20231114_191000_001.zip", false, true},
      {"20231114_191000_01.zip", false, false},
      {"20231114-191000_001.zip", false, false},
      {"2023111a_191000_001.zip", false, false},
      {"20231114_191000_001.ZIP", false, false},
      {"20231114_191000_001.zip.bak", false, false},
  };
  for (const auto& [name, old, neu] : cases) {
    EXPECT_EQ(jobs::isOldSnapshotName(name), old) << name;
    EXPECT_EQ(jobs::isNewSnapshotName(name), neu) << name;
  }
}

}  // namespace
