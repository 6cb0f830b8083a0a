// Batch downloads: the file index read as trees and as the ZIP's file list, the ZIP built from pulled
// sources (left-out objects, failed reads, ZIP64 only where needed), the download name, the record
// operations against the test MongoDB-wire store, and the API's answers when the store fails.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stop_token>

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "controllers/batch_download.hpp"
#include "database/database.hpp"
#include "repositories/batch_download_facade.hpp"
#include "repositories/mongo/collection.hpp"
#include "services/batch_download.hpp"
#include "services/batch_download_stream.hpp"
#include "support/test_env.hpp"

namespace {

namespace json = boost::json;

// Malformed text makes json::parse throw, which fails the calling test.
json::object Parse(std::string_view text) {
  return json::parse(text).as_object();
}

// ---- the file index ----

TEST(FileIndex, TreeAndZipListFollowTheMemberOrderAndSkipWhatIsNotAFile) {
  // Members in store order differ from the fixed order; dotted names nest; junk values are skipped.
  auto data = Parse(R"({
    "SN1": {"updateLog": "u", "settings": "", "emsLogs": {"D1": {"EmsBattLog": "e"}},
            "powerFlow": {"D1": "p1", "D2": null}, "faultRecord": {"rec": {"v2": "f"}}, "eventAlarm": {}},
    "SN2": {"mqttLogs": {}, "settings": ""},
    "SN": {"3": {"alarmSnapshot": {"D1": "a"}}},
    "bad": 5
  })");
  // The names follow the fixed kind order within a serial number: powerFlow, emsLogs, faultRecord,
  // updateLog. So "u" comes last for SN1 although updateLog is its first member. The null under D2
  // and the empty strings add no names.
  EXPECT_EQ(services::BatchDownloadObjectNames(data), (std::vector<std::string>{"p1", "e", "f", "u", "a"}));

  json::array tree;
  for (const auto& n : services::createBatchDownloadTree(data)) tree.push_back(domain::ToJson(n));
  // A file has null children while a directory has an array, and the comparison below tells the
  // two apart.
  auto leaf = [](const char* name) {
    return json::value{{"name", name}, {"isFile", true}, {"children", nullptr}};
  };
  auto dir = [](const char* name, json::array children) {
    return json::value{{"name", name}, {"isFile", false}, {"children", std::move(children)}};
  };
  // SN2 holds no files and "bad" is not an object, so neither gets a node. The nested "SN" and "3"
  // are joined back into the serial number SN.3, while "rec" and "v2" inside a fault record stay
  // separate directories.
  json::array want{
      dir("SN1", {dir("PowerFlow", {dir("D1", {leaf("p1")})}),
                  dir("EmsLogs", {dir("D1", {dir("EmsBattLog", {leaf("e")})})}),
                  dir("FaultRecord", {dir("rec", {dir("v2", {leaf("f")})})}), dir("UpdateLog", {leaf("u")})}),
      dir("SN.3", {dir("AlarmSnapshot", {dir("D1", {leaf("a")})})}),
  };
  EXPECT_EQ(tree, want);
  EXPECT_TRUE(services::createBatchDownloadTree({}).empty());
}

TEST(DownloadName, IsQuotedSafely) {
  struct Case {
    std::string_view name, want;
  };
  // Quotes and backslashes are escaped with a backslash. Control characters are dropped, so a line
  // break in a name cannot start a new header. Only the name with non-ASCII characters also gets
  // the filename* form, with its UTF-8 bytes percent-encoded.
  const Case cases[] = {
      {"a.txt", R"(attachment; filename="a.txt")"},
      {"we\"ird\\name.txt", R"(attachment; filename="we\"ird\\name.txt")"},
      {"line\r\nX-Evil: 1\t.txt", R"(attachment; filename="lineX-Evil: 1.txt")"},
      {"日志 1.txt", "attachment; filename=\"日志 1.txt\"; filename*=UTF-8''%E6%97%A5%E5%BF%97%201.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(controllers::AttachmentDisposition(c.name), c.want) << c.name;
}

// ---- the ZIP from pulled sources ----

// Objects made up on the fly: `size` bytes of `fill`, optionally failing after `failAfter` bytes.
struct Synthetic {
  uint64_t size = 0;
  char fill = 'x';
  std::optional<uint64_t> failAfter;
};

// Stands in for the object store: the returned function looks a name up and hands back a source
// with its size and a read callback.
services::OpenObjectFn Opener(std::map<std::string, Synthetic> objects) {
  return [objects = std::move(objects)](const std::string& name,
                                        const std::stop_token&) -> Result<services::ObjectSource> {
    auto it = objects.find(name);
    // A missing object fails at open, before any byte is read. The ZIP leaves such an entry out,
    // unlike one whose read fails later.
    if (it == objects.end()) return Fail("The specified key does not exist.");
    // The counters are made anew for each open, so opening a name again starts from its first
    // byte. They are held by shared pointer because the callback captures by copy and cannot
    // change its own copies, and so that copies of it share one position.
    auto left = std::make_shared<uint64_t>(it->second.size);
    auto sent = std::make_shared<uint64_t>(0);
    Synthetic s = it->second;
    return services::ObjectSource{static_cast<int64_t>(s.size),
                                  [=](std::span<char> buf) -> Result<std::size_t> {
                                    // The limit is checked before a read and does not shorten it,
                                    // so the bytes sent can pass failAfter by part of a buffer
                                    // before the next read fails.
                                    if (s.failAfter && *sent >= *s.failAfter) return Fail("connection reset");
                                    // Once nothing is left this is 0, which marks the end of the
                                    // object.
                                    const std::size_t n = std::min<uint64_t>(buf.size(), *left);
                                    std::memset(buf.data(), s.fill, n);
                                    *left -= n;
                                    *sent += n;
                                    return n;
                                  }};
  };
}

// Reads until a read returns 0. On an error the bytes gathered so far are dropped and only the
// error is returned.
Result<std::string> Drain(services::BatchDownloadZip& zip) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = zip.Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

std::map<std::string, std::string> ReadZip(const std::string& bytes) {
  std::map<std::string, std::string> out;
  std::unique_ptr<archive, files::ArchiveFree> a(archive_read_new());
  archive_read_support_format_zip(a.get());
  EXPECT_EQ(archive_read_open_memory(a.get(), bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  // The entry belongs to the reader and is not freed here. The loop ends on a read error as well
  // as at the end of the archive, so callers also check the number of entries.
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    // The buffer has the size the archive declares, so an entry with less data than that fails the
    // check below.
    std::string body(static_cast<std::size_t>(archive_entry_size(e)), '\0');
    EXPECT_EQ(archive_read_data(a.get(), body.data(), body.size()), static_cast<la_ssize_t>(body.size()));
    out[archive_entry_pathname(e)] = body;
  }
  return out;
}

TEST(RecordZip, LeavesOutMissingObjectsAndFailsOnABrokenRead) {
  // At 300,000 bytes the first object is larger than the 64 KiB buffer in Drain, so its content
  // has to survive being split over several reads.
  services::BatchDownloadZip zip({"a/one.txt", "a/missing.txt", "b/two.txt"},
                                 Opener({{"a/one.txt", {300000, 'o'}}, {"b/two.txt", {5, 't'}}}));
  auto bytes = Drain(zip);
  ASSERT_TRUE(bytes) << bytes.error().message;
  auto entries = ReadZip(*bytes);
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["a/one.txt"], std::string(300000, 'o'));
  EXPECT_EQ(entries["b/two.txt"], "ttttt");

  // This object opens and then breaks after at least 200,000 of its 300,000 bytes. Part of the
  // entry may already have been handed out, so the whole stream must fail rather than leave the
  // entry out.
  services::BatchDownloadZip broken({"a/one.txt", "b/two.txt"},
                                    Opener({{"a/one.txt", {300000, 'o', 200000}}, {"b/two.txt", {5, 't'}}}));
  auto cut = Drain(broken);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "connection reset");
}

// The client goes away while the next object's read-ahead waits for a stalled store: dropping the stream
// (on an I/O thread) must not wait for it, and the read-ahead is told to stop.
TEST(RecordZip, DroppingTheStreamStopsItsReadAheadWithoutWaitingForIt) {
  using namespace std::chrono_literals;
  struct Stall {
    std::mutex mutex;
    // The _any variant is needed because only it has waits that take a stop token.
    std::condition_variable_any changed;
    bool entered = false;
    std::optional<bool> stopped;  // once the open ends: whether a stop request ended it
  };
  // Shared with the opener, because the read-ahead may still be running in it after the stream is
  // gone.
  auto stall = std::make_shared<Stall>();
  auto plain = Opener({{"first.bin", {1 << 20, 'f'}}});
  services::OpenObjectFn open = [plain, stall](const std::string& name,
                                               std::stop_token stop) -> Result<services::ObjectSource> {
    if (name != "stuck.bin") return plain(name, stop);
    std::unique_lock lock(stall->mutex);
    stall->entered = true;
    // Wakes the test, which waits for the read-ahead to be inside the stall before it drops the
    // stream.
    stall->changed.notify_all();
    // Only a stop request ends the stall (the bound keeps a failing test from hanging).
    stall->stopped = stall->changed.wait_for(lock, stop, 10s, [&] { return stop.stop_requested(); });
    stall->changed.notify_all();
    return Fail("stalled");
  };
  auto zip =
      std::make_unique<services::BatchDownloadZip>(std::vector<std::string>{"first.bin", "stuck.bin"}, open);
  // The buffer is far smaller than the 1 MiB first object, so one read cannot finish it and the
  // stream is dropped midway.
  std::vector<char> buf(64 * 1024);
  auto n = zip->Read(buf);  // "first.bin" begins, "stuck.bin" is read ahead
  ASSERT_TRUE(n && *n > 0);
  std::unique_lock lock(stall->mutex);
  // Without this wait the stream could be dropped before the read-ahead reached the stall, and the
  // test would prove nothing.
  ASSERT_TRUE(stall->changed.wait_for(lock, 10s, [&] { return stall->entered; }));
  // The stalled wait must take the mutex again before it can return, so holding it across the drop
  // would block the read-ahead.
  lock.unlock();

  const auto dropped = std::chrono::steady_clock::now();
  zip.reset();
  const auto dropTook = std::chrono::steady_clock::now() - dropped;
  lock.lock();
  ASSERT_TRUE(stall->changed.wait_for(lock, 10s, [&] { return stall->stopped.has_value(); }));
  EXPECT_TRUE(*stall->stopped) << "the read-ahead was not told to stop";
  // The bound is half of the stall's 10 seconds, so a drop that sat the stall out would be
  // noticed, with room left for a slow machine.
  EXPECT_LT(dropTook, 5s) << "dropping the stream waited for the stalled read-ahead";
}

// Central directory records of a ZIP held in memory: name -> (version needed, has a ZIP64 extra field).
std::map<std::string, std::pair<unsigned, bool>> CentralDirectory(const std::string& z) {
  // ZIP numbers are little-endian. The cast to uint8_t keeps bytes from 0x80 up from turning
  // negative where char is signed.
  auto u16 = [&](std::size_t p) {
    return static_cast<unsigned>(static_cast<uint8_t>(z[p]) | static_cast<uint8_t>(z[p + 1]) << 8);
  };
  auto u32 = [&](std::size_t p) {
    return static_cast<uint64_t>(u16(p)) | static_cast<uint64_t>(u16(p + 2)) << 16;
  };
  // The end record closes the archive, so the search runs from the back and does not stop at the
  // same four bytes in earlier data.
  const std::size_t eocd = z.rfind(std::string("PK\x05\x06", 4));
  EXPECT_NE(eocd, std::string::npos);
  // This is the 32-bit directory offset. No ZIP64 end record is followed, so the directory has to
  // start below 4 GiB.
  std::size_t p = u32(eocd + 16);
  std::map<std::string, std::pair<unsigned, bool>> out;
  // A directory record has 46 fixed bytes, followed by name, extra fields and comment. The walk
  // ends at the first position without the record signature.
  while (p + 46 <= z.size() && u32(p) == 0x02014b50) {
    const unsigned nameLen = u16(p + 28), extraLen = u16(p + 30), commentLen = u16(p + 32);
    std::string name = z.substr(p + 46, nameLen);
    bool zip64 = false;
    // Each extra field is a two-byte id, a two-byte length and then its data, so the step is 4
    // plus the length. For "big.bin" the fields start at p + 46 + 7.
    for (std::size_t e = p + 46 + nameLen; e + 4 <= p + 46 + nameLen + extraLen; e += 4 + u16(e + 2))
      zip64 = zip64 || u16(e) == 0x0001;
    out[name] = {u16(p + 6), zip64};
    p += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

TEST(RecordZip, UsesZip64OnlyForTheEntryThatNeedsIt) {
  // This is 4,294,967,297 bytes, just above the 4,294,967,295 that a 32-bit size field can hold.
  constexpr uint64_t kBig = (uint64_t{4} << 30) + 1;
  services::BatchDownloadZip zip(
      {"small.txt", "big.bin", "after.txt"},
      Opener({{"small.txt", {10, 's'}}, {"big.bin", {kBig, '\0'}}, {"after.txt", {3, 'a'}}}), 1);
  auto bytes = Drain(zip);
  ASSERT_TRUE(bytes) << bytes.error().message;
  auto cd = CentralDirectory(*bytes);
  ASSERT_EQ(cd.size(), 3u);
  EXPECT_FALSE(cd["small.txt"].second);
  EXPECT_TRUE(cd["big.bin"].second);
  // Version 4.5, written as 45, is the one that ZIP64 entries require.
  EXPECT_GE(cd["big.bin"].first, 45u);
  // The small entry after the big one shows that ZIP64 is chosen for each entry and not kept on
  // for the rest. Its offset must also fit in 32 bits, which works because the big object is all
  // zeros and compresses to far less than 4 GiB.
  EXPECT_FALSE(cd["after.txt"].second);
  EXPECT_LT(cd["after.txt"].first, 45u);
}

// ---- the record store ----

class RecordStore : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_ENV(dsn, "VT_TEST_MONGO_DSN");
    // The static runs its initializer once per process, so the tests of this fixture share one
    // connection and one database. The random suffix keeps separate runs apart.
    static const bool opened = [&] {
      std::string db = "unit_bd_" + boost::uuids::to_string(boost::uuids::random_generator()()).substr(0, 8);
      // Trailing slashes are cut before the database name is added, so a DSN ending in "/" and one
      // without it give the same result.
      return database::InitMongo(dsn.substr(0, dsn.find_last_not_of('/') + 1) + "/" + db).has_value();
    }();
    ASSERT_TRUE(opened);
  }
};

TEST_F(RecordStore, PathKeysNestAndUpdatesUpsert) {
  domain::BatchDownloadConfigWrite w;
  w.Sn = {"SN1"};
  w.Owner = std::vector<std::string>{"me"};
  auto id = mongo::InsertBatchDownloadConfig(w);
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(mongo::InsertBatchDownloadPathPowerFlow("SN1", "2024-05-01", "p", *id));
  ASSERT_TRUE(mongo::InsertBatchDownloadPathMqttLogs("SN1", "T", "2024-05-01", "m", *id));
  ASSERT_TRUE(mongo::InsertBatchDownloadPathEventAlarm("SN1", "2024-05-01", "e", *id));
  ASSERT_TRUE(mongo::InsertBatchDownloadPathAlarmSnapshot("SN1", "2024-05-01", "a", *id));
  ASSERT_TRUE(mongo::InsertBatchDownloadPathEmsLogs("SN1", "2024-05-01", "EmsBattLog", "ems", *id));
  // The dot in this serial number acts as a path separator, so the value is stored under "GW" and
  // then "1", as the expected document below shows.
  ASSERT_TRUE(mongo::InsertBatchDownloadPathFaultRecord("GW.1", "rec", "f", *id));
  ASSERT_TRUE(mongo::InsertBatchDownloadPathUpdateLog("SN1", "u", *id));
  ASSERT_TRUE(mongo::InsertBatchDownloadPathUpdateLog("SN1", "u2", *id));  // a rerun overwrites
  auto data = mongo::GetBatchDownloadData(*id);
  ASSERT_TRUE(data) << data.error().message;
  // The whole index is compared, so the record's own members, such as its serial number list, must
  // not show up in it.
  EXPECT_EQ(json::value(*data), json::parse(R"({
    "SN1": {"powerFlow": {"2024-05-01": "p"}, "mqttLogs": {"T": {"2024-05-01": "m"}},
            "eventAlarm": {"2024-05-01": "e"}, "alarmSnapshot": {"2024-05-01": "a"},
            "emsLogs": {"2024-05-01": {"EmsBattLog": "ems"}}, "updateLog": "u2"},
    "GW": {"1": {"faultRecord": {"rec": "f"}}}})"));

  ASSERT_TRUE(mongo::UpdateBatchDownloadResult("failed", {"r1", "r2"}, *id));
  auto docs = mongo::Find(mongo::kBatchDownloadCollection, {{"_id", id->Extended()}});
  ASSERT_TRUE(docs && docs->size() == 1);
  const auto& doc = docs->front();
  EXPECT_EQ(doc.at("progress"), "failed");
  EXPECT_EQ(doc.at("failReasons"), json::parse(R"(["r1","r2"])"));
  // Owner had a value in the insert above, yet the stored document must not have the member.
  EXPECT_FALSE(doc.contains("owner"));

  // A record deleted under a running task comes back holding only what is written afterwards.
  ASSERT_TRUE(mongo::DeleteBatchDownloadConfig(*id));
  // Deleting a record that is already gone also succeeds.
  ASSERT_TRUE(mongo::DeleteBatchDownloadConfig(*id));
  // Reading a missing record is an error, whereas the record brought back below exists without
  // data and reads as an empty object.
  ASSERT_FALSE(mongo::GetBatchDownloadData(*id));
  ASSERT_TRUE(mongo::UpdateBatchDownloadResult("complete", {}, *id));
  docs = mongo::Find(mongo::kBatchDownloadCollection, {{"_id", id->Extended()}});
  ASSERT_TRUE(docs && docs->size() == 1);
  // The exact comparison shows that the old members are gone and that an empty reason list is
  // stored as [] rather than left out.
  EXPECT_EQ(json::value(docs->front()),
            json::value({{"_id", id->Extended()}, {"progress", "complete"}, {"failReasons", json::array()}}));
  auto empty = mongo::GetBatchDownloadData(*id);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// ---- store failures at the API ----

struct BatchDownloadCall {
  const char* name;
  const char* target;
  std::vector<std::pair<std::string, std::string>> params;
  const char* body;
  ::Status (*handler)(http::Context&);
  const char* message;
};

// The repository functions are replaceable variables. SetUp points five of them at stubs that fail
// as if the server were unreachable, so the handlers run without a database.
class BatchStoreFailure : public ::testing::TestWithParam<BatchDownloadCall> {
 protected:
  void SetUp() override {
    Error down("server selection timeout");
    // The originals have to be saved before the assignments below replace them. TearDown restores
    // them by position, so both lists must keep the same order.
    saved_ = {repositories::GetBatchDownloadManageList, repositories::InsertBatchDownloadConfig,
              repositories::UpdateBatchDownloadDescription, repositories::DeleteBatchDownloadConfig,
              repositories::GetBatchDownloadData};
    // The stubs capture the error by copy because they are still called after SetUp has returned
    // and its local is gone.
    repositories::GetBatchDownloadManageList = [=](auto, auto, const auto&, const auto&) {
      return std::unexpected(down);
    };
    repositories::InsertBatchDownloadConfig = [=](const auto&) { return std::unexpected(down); };
    repositories::UpdateBatchDownloadDescription = [=](const auto&, const auto&) {
      return std::unexpected(down);
    };
    repositories::DeleteBatchDownloadConfig = [=](const auto&) { return std::unexpected(down); };
    repositories::GetBatchDownloadData = [=](const auto&) { return std::unexpected(down); };
  }
  void TearDown() override {
    // The variables are shared by the whole process, so without this step later tests would keep
    // getting the failing stubs.
    std::tie(repositories::GetBatchDownloadManageList, repositories::InsertBatchDownloadConfig,
             repositories::UpdateBatchDownloadDescription, repositories::DeleteBatchDownloadConfig,
             repositories::GetBatchDownloadData) = std::move(saved_);
  }
  std::tuple<decltype(repositories::GetBatchDownloadManageList),
             decltype(repositories::InsertBatchDownloadConfig),
             decltype(repositories::UpdateBatchDownloadDescription),
             decltype(repositories::DeleteBatchDownloadConfig), decltype(repositories::GetBatchDownloadData)>
      saved_;
};

TEST_P(BatchStoreFailure, AnswersTheStoreErrorBeforeAnythingIsStreamed) {
  const BatchDownloadCall& call = GetParam();
  // The handler is called directly and no routing takes place, so GET serves even for the create
  // and delete cases.
  http::Request req{boost::beast::http::verb::get, call.target, 11};
  req.body() = call.body;
  http::Context c(req, "127.0.0.1");
  c.SetParams(call.params);
  // The handler itself succeeds although the store failed, because the failure is reported in the
  // response.
  ASSERT_TRUE(call.handler(c));
  EXPECT_EQ(c.ResponseStatus(), 500u);
  // A stream reader here would mean that a download had begun before the error was known.
  EXPECT_FALSE(c.StreamReader());
  json::object body = json::parse(c.Response().body()).as_object();
  EXPECT_EQ(body.at("code"), 500);
  EXPECT_EQ(body.at("message"), call.message);
}

// 24 hex digits are the text form of a MongoDB ObjectId, so the id is well formed and the handler
// gets as far as the failing store.
constexpr const char* kId = "0123456789abcdef01234567";
const std::vector<std::pair<std::string, std::string>> kIdParam{{"id", kId}};

// Most handlers that need an id take it from the path parameters, but the Path case passes it in
// the query string. The last argument names each test after its case, so the names must be unique
// and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    BatchDownload, BatchStoreFailure,
    ::testing::Values(BatchDownloadCall{"List",
                                        "/api/batchDownload/manage/list",
                                        {},
                                        "",
                                        controllers::GetBatchDownloadList,
                                        "Database read failed. (MongoDb)"},
                      BatchDownloadCall{"Create",
                                        "/x",
                                        {},
                                        R"({"sn":["A"]})",
                                        controllers::CreateBatchDownload,
                                        "Database write failed. (MongoDb)"},
                      BatchDownloadCall{"Description", "/x", kIdParam, R"("d")",
                                        controllers::UpdateBatchDownloadDescription,
                                        "Database write failed. (MongoDb)"},
                      BatchDownloadCall{"Delete", "/x", kIdParam, "", controllers::DeleteBatchDownload,
                                        "Database delete failed. (MongoDb)"},
                      BatchDownloadCall{"Zip", "/x", kIdParam, "", controllers::GetBatchDownloadData,
                                        "Database read failed. (MongoDb)"},
                      BatchDownloadCall{"Path",
                                        "/x?id=0123456789abcdef01234567",
                                        {},
                                        "",
                                        controllers::GetBatchDownloadPath,
                                        "Path query failed."}),
    [](const ::testing::TestParamInfo<BatchDownloadCall>& info) { return std::string(info.param.name); });

}  // namespace
