/*
 * Runs the snapshot parser on binary files assembled in memory and checks the decoded records,
 * their JSON, the progress text and the log. Tests shape a Record, encode it, join or wrap
 * several, and pass the bytes to parse(), which captures both outputs. Two kinds of damage behave
 * differently: a record with a bad CRC is skipped and the status stays good, while one whose
 * contents cannot be decoded ends the parse with an error and keeps the records before it. Other
 * tests read from disk and a pipe, or check the CRC and JSON values directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "function/SnapFile/crc16.hpp"
#include "function/SnapFile/parser.hpp"
#include "logger/logger.hpp"
#include "support/log_capture.hpp"
#include "support/snap_builder.hpp"
#include "support/test_env.hpp"

namespace {

using namespace snaptest;
using SnapFile::ParserAlarmSnapshot;

using CaptureSink = testenv::LogCapture;

// Parses an in-memory file and keeps what it printed and logged.
struct Parsed {
  ParserAlarmSnapshot parser;
  Status status;
  std::string printed;
  std::string logged;
};

// Redirects the global logger and the progress stream for one run, then puts the logger back to
// default options. The status is stored rather than asserted, because some callers expect a
// failure.
std::unique_ptr<Parsed> parse(const Bytes& file) {
  auto sink = std::make_shared<CaptureSink>();
  logger::Install({.production = false, .sink = sink});
  auto out = std::make_unique<Parsed>();
  std::FILE* progress = std::tmpfile();
  out->parser.FilePath = "/data/snap.bin";
  out->parser.Progress = progress;
  out->status = out->parser.ParserSnapBytes(file);
  std::fflush(progress);
  // The stream was just written, so it must be flushed or repositioned before reading; rewinding
  // also makes the read start at the first byte.
  std::rewind(progress);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, progress)) > 0;) out->printed.append(buf, n);
  std::fclose(progress);
  out->logged = sink->Text();
  logger::Install({});
  return out;
}

// Reduces the result to time stamps in output order, so one comparison shows which records
// survived and how they were sorted.
std::vector<uint32_t> stamps(const ParserAlarmSnapshot& p) {
  std::vector<uint32_t> out;
  for (const auto& s : p.SnapJson) out.push_back(s.TimeStamp);
  return out;
}

// The time doubles as the record's identity in the tests. For small values the alarm time wraps,
// for example 1 - 5 gives 4294967292, which does not matter where only record stamps are compared.
Record rec(uint32_t time) {
  Record r;
  r.time = time;
  r.alarms = {{101, 2, 1, time - 5}};
  r.xids = {U32(7, 42), F32(8, 1.5F), Str(9, "v1.2")};
  return r;
}

TEST(Crc16, ModbusCheckValueAndTable) {
  const std::string_view digits = "123456789";
  // 0x4B37 is the published check value of CRC-16/MODBUS for these nine digits.
  EXPECT_EQ(SnapFile::Crc16Modbus({reinterpret_cast<const uint8_t*>(digits.data()), digits.size()}), 0x4B37);
  EXPECT_EQ(SnapFile::gCrc16Table[1], 0xC0C1);
  // Every length and alignment through the table, single-block and four-block paths agrees with the
  // bitwise form.
  Bytes data;
  // A fixed seed yields the same bytes on every run, so a failing length can be reproduced.
  uint32_t seed = 12345;
  for (int i = 0; i < 5000; ++i)
    data.push_back(static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16));
  // The start offset n % 5 changes along with the length, which mixes alignments with block
  // remainders. The furthest byte touched stays far below the 5000 available.
  for (std::size_t n = 0; n <= 400; ++n)
    ASSERT_EQ(SnapFile::Crc16Modbus({data.data() + n % 5, n}), crcBitwise(data.data() + n % 5, n)) << n;
  // Offset 3 plus 4997 bytes ends exactly at the end of the buffer.
  EXPECT_EQ(SnapFile::Crc16Modbus({data.data() + 3, 4997}), crcBitwise(data.data() + 3, 4997));
}

TEST(SnapParser, OneRecordDecodesBothForms) {
  Record r = rec(1700000100);
  r.alarms.push_back({202, 3, 0, 1700000090});
  r.xids.push_back(I32(10, -3, 1));
  auto p = parse(Encode(r));
  ASSERT_TRUE(p->status) << p->status.error().message;
  ASSERT_EQ(p->parser.SnapJson.size(), 1U);
  ASSERT_EQ(p->parser.FilePackage.size(), 1U);

  const auto& pkg = p->parser.FilePackage[0];
  EXPECT_EQ(pkg.Info.Header.TimeStamp, 1700000100U);
  // The XID part carries a time stamp of its own, separate from the one in the info part.
  EXPECT_EQ(pkg.Xid.Header.TimeStamp, r.xidTime);
  EXPECT_EQ(pkg.Info.GateSn.Len, 7);
  // The package keeps the serial numbers as one comma-joined string; only the JSON form below
  // splits them.
  EXPECT_EQ(pkg.Info.PowerSn.Data, "CLX1,CLX2");
  ASSERT_EQ(pkg.Info.Alarm.DataItem.size(), 2U);
  // NeedSave is decoded into the package but has no key in the JSON.
  EXPECT_EQ(pkg.Info.Alarm.DataItem[0].NeedSave, 1);
  ASSERT_EQ(pkg.Xid.XidList.size(), 4U);
  // std::get throws if the variant holds another type, so this also proves that the third XID was
  // decoded as text.
  EXPECT_EQ(std::get<SnapFile::XidSegment<SnapFile::SnapText>>(pkg.Xid.XidList[2]).Data, "v1.2");

  auto text = SnapFile::Marshal(p->parser.SnapJson[0]);
  ASSERT_TRUE(text);
  // Values straight from the parser keep their JSON type: 42, 1.5 and -3 are unquoted and only the
  // text is a string.
  EXPECT_EQ(*text,
            R"({"timeStamp":1700000100,"tovaxSn":"TVX0001","cellixSn":["CLX1","CLX2"],)"
            R"("alarmInfo":{"total":2,"alarmList":[{"alarmCode":101,"level":2,"timeStart":1700000095},)"
            R"({"alarmCode":202,"level":3,"timeStart":1700000090}]},)"
            R"("snapInfo":{"xidList":[{"id":7,"type":"VID","macro":null,"brief":null,"data":42},)"
            R"({"id":8,"type":"VID","macro":null,"brief":null,"data":1.5},)"
            R"({"id":9,"type":"PID","macro":null,"brief":null,"data":"v1.2"},)"
            R"({"id":10,"type":"PID","macro":null,"brief":null,"data":-3}]}})");
}

TEST(SnapParser, EmptyListsAndSnSplitting) {
  Record r;
  r.cellixSn = "";
  auto p = parse(Encode(r));
  ASSERT_TRUE(p->status);
  ASSERT_EQ(p->parser.SnapJson.size(), 1U);
  // Splitting an empty string gives one empty item, not an empty list.
  EXPECT_EQ(p->parser.SnapJson[0].CellixSn, std::vector<std::string>{""});
  EXPECT_EQ(
      *SnapFile::Marshal(p->parser.SnapJson[0]),
      R"({"timeStamp":1700000000,"tovaxSn":"TVX0001","cellixSn":[""],"alarmInfo":{"total":0,"alarmList":null},)"
      R"("snapInfo":{"xidList":null}})");

  r.cellixSn = "a,,b,";
  p = parse(Encode(r));
  // Every comma separates two items, so three commas give four items, the last one empty.
  EXPECT_EQ(p->parser.SnapJson[0].CellixSn, (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(SnapParser, WalkCases) {
  const Bytes a = Encode(rec(1)), b = Encode(rec(2)), c = Encode(rec(3));
  Record bad = rec(99);
  bad.badInfoCrc = true;
  Record badXid = rec(98);
  badXid.badXidCrc = true;
  const Bytes abc = Concat({a, b, c});
  // Wrapped(abc, n) puts the last n bytes in front, as in a ring buffer that has started over.
  // With n = c.size() - 5 the file ends with the first 5 bytes of c, and the parser must join them
  // to the rest at the front, giving 1, 2, 3. With n = c.size() the cut falls between records,
  // nothing needs joining, and file order 3, 1, 2 remains.
  struct Case {
    const char* name;
    Bytes file;
    std::vector<uint32_t> want;
    // Empty means that the progress text is not checked, not that it must be empty.
    std::string printedHas;
  } cases[] = {
      {"records in order", abc, {1, 2, 3}, ""},
      {"split by the wrap", Wrapped(abc, c.size() - 5), {1, 2, 3}, ""},
      {"wrap inside the header", Wrapped(abc, c.size() - 3), {1, 2, 3}, ""},
      {"damage split by the wrap",
       Wrapped(Concat({a, b, Encode(bad), c}), c.size() + 20),
       {3, 1, 2},
       "数据段格式错误 index: "},
      {"wrap at a record boundary", Wrapped(abc, c.size()), {3, 1, 2}, ""},
      {"garbage before the first record", Concat({Bytes{'x', 'H', 'E', 'A', 'D', 0, 1}, a, b}), {1, 2}, ""},
      {"bad info CRC between good records", Concat({a, Encode(bad), c}), {1, 3}, "数据段格式错误 index: "},
      {"bad XID CRC between good records", Concat({a, Encode(badXid), c}), {1, 3}, "数据段格式错误 index: "},
      {"first candidate invalid", Concat({Encode(bad), a}), {1}, "第一个数据段无效\n"},
      {"no HEAD at all", Bytes(100, 0x55), {}, "未找到 HEAD 结束\n"},
      {"empty file", Bytes{}, {}, "未找到 HEAD 结束\n"},
      {"trailing bytes under 12", Concat({a, b, Bytes(11, 0)}), {1, 2}, ""},
      {"trailing bytes without HEAD", Concat({a, b, Bytes(40, 0)}), {1, 2}, "未找到 HEAD 结束\n"},
      {"truncated last record", Concat({a, b, Bytes(c.begin(), c.end() - 4)}), {1, 2}, "数据段格式错误"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = parse(tc.file);
    // Damage, garbage and even an empty file leave the status good; the loss shows only in the
    // records and the progress text.
    ASSERT_TRUE(p->status) << p->status.error().message;
    EXPECT_EQ(stamps(p->parser), tc.want);
    // The raw packages and the JSON records must stay equal in number, so a skipped record may not
    // leave a half in either list.
    EXPECT_EQ(p->parser.FilePackage.size(), tc.want.size());
    if (!tc.printedHas.empty()) {
      EXPECT_NE(p->printed.find(tc.printedHas), std::string::npos) << p->printed;
    }
  }
}

TEST(SnapParser, DamagedRecordIsLoggedWithFilePath) {
  Record bad = rec(99);
  bad.badInfoCrc = true;
  auto p = parse(Concat({Encode(rec(1)), Encode(bad), Encode(rec(3))}));
  ASSERT_TRUE(p->status);
  EXPECT_NE(p->logged.find("snap文件CRC校验失败"), std::string::npos);
  // The parser received bytes only, so this path can come only from its FilePath member.
  EXPECT_NE(p->logged.find("/data/snap.bin"), std::string::npos);
  // The index names where the damaged record sits in the file.
  EXPECT_NE(p->printed.find("数据段格式错误 index: " + std::to_string(Encode(rec(1)).size()) + "\n"),
            std::string::npos)
      << p->printed;
}

TEST(SnapParser, DecodingErrorsKeepEarlierRecords) {
  struct Case {
    const char* name;
    Record broken;
    std::string error;
    std::string logged;
  };
  std::vector<Case> cases;
  // Each case starts from a healthy record and breaks one thing. The returned error and the logged
  // text are given separately, since a low-level error such as "unexpected EOF" gets its context
  // only in the log.
  auto add = [&](const char* name, auto mutate, std::string error, std::string logged) {
    Record r = rec(50);
    mutate(r);
    cases.push_back({name, r, std::move(error), std::move(logged)});
  };
  add(
      "id type 2", [](Record& r) { r.xids.push_back(U32(1, 1, 2)); }, "snap文件读取XID数据ID类型错误",
      "snap文件读取XID数据ID类型错误");
  add(
      "int32 of length 2",
      [](Record& r) {
        r.xids.push_back(Xid{0, 1, 5, {1, 2}, {}});
      },
      "snap文件读取XID数据长度错误", "snap文件读取XID数据长度错误");
  add(
      "data type 4",
      [](Record& r) {
        r.xids.push_back(Xid{0, 4, 5, {1, 2, 3, 4}, {}});
      },
      "snap文件读取XID类型错误", "snap文件读取XID类型错误");
  // The declared length of 1000 replaces the real one, while just two bytes of text follow.
  add(
      "string longer than the part",
      [](Record& r) {
        r.xids.push_back(Xid{0, 3, 5, {'a', 'b'}, 1000});
      },
      "unexpected EOF", "snap文件读取XID数据失败");
  add(
      "negative string length",
      [](Record& r) {
        r.xids.push_back(Xid{0, 3, 5, {}, -1});
      },
      "negative XID value length", "snap文件读取XID数据失败");
  add(
      "half an XID header",
      [](Record& r) {
        r.xidTail = {0, 0, 1};
      },
      "unexpected EOF", "snap文件读取XID数据头失败");
  add(
      "negative tovax SN length", [](Record& r) { r.tovaxLen = -1; }, "snap文件读取设备tovax SN长度小于0",
      "snap文件读取设备tovax SN长度小于0");
  add(
      "tovax SN past the part", [](Record& r) { r.tovaxLen = 5000; }, "unexpected EOF",
      "snap文件读取设备tovax SN长度失败");
  add(
      "negative cellix SN length", [](Record& r) { r.cellixLen = -7; }, "snap文件读取设备cellix SN长度小于0",
      "snap文件读取设备cellix SN长度小于0");
  // 0x7fffffff is the largest int32_t, so a bounds check that adds it to a position in the same
  // type would overflow.
  add(
      "cellix SN past the part", [](Record& r) { r.cellixLen = 0x7fffffff; }, "unexpected EOF",
      "snap文件读取设备cellix SN长度失败");
  // Plain "EOF" means that no byte was left when a read began; "unexpected EOF" means that the
  // data ran out partway. Here the real alarm is read first and the next item finds nothing.
  add(
      "alarm count past the part", [](Record& r) { r.alarmCount = 0x7fffffff; }, "EOF",
      "snap文件读取告警项失败");
  // The SN length is stretched over everything behind it: 9 characters, 4 bytes of alarm count and
  // 8 bytes for the one alarm make 21. Reading the count then starts at the very end of the part.
  add(
      "info part ends before the alarm count",
      [](Record& r) { r.cellixLen = static_cast<int32_t>(r.cellixSn.size() + 4 + 8 * r.alarms.size()); },
      "EOF", "snap文件读取告警数量失败");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = parse(Concat({Encode(rec(1)), Encode(tc.broken), Encode(rec(3))}));
    ASSERT_FALSE(p->status);
    EXPECT_EQ(p->status.error().message, tc.error);
    EXPECT_NE(p->logged.find(tc.logged), std::string::npos) << p->logged;
    EXPECT_NE(p->logged.find("/data/snap.bin"), std::string::npos);
    // The healthy third record is missing too, because a decoding error stops the walk instead of
    // moving to the next record.
    EXPECT_EQ(stamps(p->parser), std::vector<uint32_t>{1});
  }
}

TEST(SnapParser, NegativeAlarmCountGivesNoItems) {
  Record r = rec(5);
  r.alarmCount = -3;
  r.alarms.clear();
  auto p = parse(Encode(r));
  ASSERT_TRUE(p->status);
  // The count is passed on as stored, even though it is negative and no items are read.
  EXPECT_EQ(p->parser.SnapJson[0].AlarmInfo.Total, -3);
  EXPECT_TRUE(p->parser.SnapJson[0].AlarmInfo.AlarmList.empty());
}

TEST(SnapParser, ReadsFileAndReportsMissingFile) {
  testenv::TempDir dir;
  const auto path = dir.path() / "snap.bin";
  Bytes records;
  std::vector<uint32_t> want;
  for (uint32_t t = 1; records.size() < 200 * 1024; ++t) {  // several read chunks
    const Bytes r = Encode(rec(t));
    records.insert(records.end(), r.begin(), r.end());
    want.push_back(t);
  }
  // The last 10 bytes go to the front, so the final record crosses the wrap and both ways of
  // reading must rejoin it.
  const Bytes data = Wrapped(records, 10);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // parser opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  ParserAlarmSnapshot p;
  p.FilePath = path.string();
  // A null stream turns progress output off.
  p.Progress = nullptr;
  ASSERT_TRUE(p.ParserSnapFile());
  EXPECT_EQ(stamps(p), want);

  // A file that cannot be mapped (here a pipe) is read in chunks instead, with the same result.
  const auto fifo = dir.path() / "snap.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader that stops early fails the comparison below instead of killing the test with SIGPIPE.
  const auto oldPipeHandler = std::signal(SIGPIPE, SIG_IGN);
  // Writing needs its own thread: opening a FIFO for writing blocks until a reader opens it, and
  // the data is larger than a pipe usually buffers.
  std::thread writer([&] {
    std::ofstream(fifo, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  });
  ParserAlarmSnapshot piped;
  piped.FilePath = fifo.string();
  piped.Progress = nullptr;
  // The status is kept and asserted only after the join. A failed ASSERT returns from the test,
  // and destroying a thread that is still joinable terminates the program.
  const Status pipedStatus = piped.ParserSnapFile();
  writer.join();
  std::signal(SIGPIPE, oldPipeHandler);
  ASSERT_TRUE(pipedStatus);
  EXPECT_EQ(stamps(piped), want);

  ParserAlarmSnapshot missing;
  missing.FilePath = (dir.path() / "nope.bin").string();
  auto st = missing.ParserSnapFile();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "open " + missing.FilePath + ": no such file or directory");
}

TEST(SnapJson, FloatsAndStringsAsStored) {
  SnapFile::SnapJson s;
  s.CellixSn = {"x"};
  auto with = [&](SnapFile::XidIf x) {
    s.SnapInfo.XidList = {std::move(x)};
    auto out = SnapFile::Marshal(s);
    if (!out) return "error: " + out.error().message;
    const auto at = out->find("\"data\":");
    // Cuts out the bare value: 7 skips the "data": key and 4 drops the closing }]}} of the XID,
    // the list, snapInfo and the document.
    return out->substr(at + 7, out->size() - at - 7 - 4);
  };
  using SnapFile::XID;
  // A float is written with the shortest digits that identify it as a float; widened to double it
  // would show as 0.10000000149011612.
  EXPECT_EQ(with(XID<float>{1, SnapFile::XidIdType::VID, 0.1F}), "0.1");
  EXPECT_EQ(with(XID<float>{1, SnapFile::XidIdType::VID, 3.0F}), "3");
  EXPECT_EQ(with(XID<float>{1, SnapFile::XidIdType::VID, -2.5e-7F}), "-2.5e-7");
  EXPECT_EQ(with(XID<float>{1, SnapFile::XidIdType::VID, 1e21F}), "1e+21");
  // JSON has no form for NaN, so writing fails as a whole.
  EXPECT_EQ(with(XID<float>{1, SnapFile::XidIdType::VID, std::numeric_limits<float>::quiet_NaN()}),
            "error: json: unsupported value: NaN");
  // The less-than sign and the control byte are escaped, and 0xff, which is not valid UTF-8,
  // becomes the replacement character. Valid UTF-8 passes through unchanged, as the next check
  // shows.
  EXPECT_EQ(with(XID<SnapFile::SnapText>{1, SnapFile::XidIdType::PID, std::string_view("a\"<\x01\xff\n", 6)}),
            R"("a\"\u003c\u0001\ufffd\n")");
  EXPECT_EQ(with(XID<SnapFile::SnapText>{1, SnapFile::XidIdType::PID, "温度"}), "\"温度\"");
}

TEST(SnapJson, CreateXidCopiesOnlyTheSameType) {
  SnapFile::XidSegment<float> seg;
  EXPECT_TRUE(seg.CreateXid(SnapFile::XidSegment<float>{{{0, 2, 9}, 4}, 2.5F}));
  EXPECT_EQ(seg.GetXid().Data, 2.5F);
  // A segment of another value type is refused with an error that names the expected type; nothing
  // is converted.
  auto st = seg.CreateXid(SnapFile::XidSegment<uint32_t>{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "invalid type: expected SnapFile::XidSegment<float>");

  SnapFile::XID<SnapFile::SnapText> x;
  EXPECT_FALSE(x.CreateXid(SnapFile::XID<int32_t>{}));
  EXPECT_TRUE(x.CreateXid(SnapFile::XID<SnapFile::SnapText>{3, SnapFile::XidIdType::PID, "s"}));
  EXPECT_EQ(x.GetXid().Data, "s");
}

}  // namespace
