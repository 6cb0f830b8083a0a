/*
 * Checks how snapshot JSON is read by UnmarshalSnapJson and written back by SnapFile::Marshal. The
 * tests cover the data field, which is held as text whatever scalar it was read from, a full round
 * trip with one edited field, and the limits of what the reader accepts.
 */
#include <gtest/gtest.h>

#include "function/SnapFile/snap_json.hpp"

namespace {

using SnapFile::UnmarshalSnapJson;

// Places the literal unquoted in the data field of a single XID. A failure comes back as text with
// an "error: " prefix, so one string comparison covers both outcomes.
std::string dataOf(const std::string& literal) {
  auto snap = UnmarshalSnapJson(R"({"snapInfo":{"xidList":[{"id":1,"type":"VID","data":)" + literal + "}]}}");
  if (!snap) return "error: " + snap.error().message;
  return (*snap->SnapInfo.XidList)[0].Data.Value;
}

TEST(SnapUnmarshal, StringAnyKeepsTheLiteral) {
  EXPECT_EQ(dataOf("12"), "12");
  EXPECT_EQ(dataOf("\"12\""), "12");
  EXPECT_EQ(dataOf("null"), "");
  // Numbers keep their spelling: 1e3 does not become 1000, and the 30-digit integer below survives
  // although no 64-bit type could hold it.
  EXPECT_EQ(dataOf("1e3"), "1e3");
  EXPECT_EQ(dataOf("-0.50"), "-0.50");
  EXPECT_EQ(dataOf("123456789012345678901234567890"), "123456789012345678901234567890");
  EXPECT_EQ(dataOf("true"), "error: StringAny: unsupported value true");
  // The message shows the rejected value without its spaces, yet 2.0 keeps its spelling.
  EXPECT_EQ(dataOf("[1, {\"a\" : 2.0}]"), "error: StringAny: unsupported value [1,{\"a\":2.0}]");
}

TEST(SnapUnmarshal, ReadsWrittenFormAndWritesDataAsStrings) {
  const std::string stored =
      R"({"timeStamp":1700000100,"tovaxSn":"TVX0001","cellixSn":["CLX1","CLX2"],)"
      R"("alarmInfo":{"total":1,"alarmList":[{"alarmCode":101,"level":2,"timeStart":1700000095}]},)"
      R"("snapInfo":{"xidList":[{"id":7,"type":"VID","macro":null,"brief":null,"data":42},)"
      R"({"id":8,"type":"PID","macro":"M","brief":"B","data":1.5}]}})";
  auto snap = UnmarshalSnapJson(stored);
  ASSERT_TRUE(snap) << snap.error().message;
  EXPECT_EQ(snap->TimeStamp, 1700000100U);
  EXPECT_EQ(snap->AlarmInfo.AlarmList->at(0).AlarmCode, 101);
  auto& xids = *snap->SnapInfo.XidList;
  EXPECT_FALSE(xids[0].Macro.has_value());
  // Only this field is edited. The other difference in the output is that data 42 and 1.5 come
  // back as "42" and "1.5".
  xids[0].Macro = "BAT_SOC";
  auto out = SnapFile::Marshal(*snap);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            R"({"timeStamp":1700000100,"tovaxSn":"TVX0001","cellixSn":["CLX1","CLX2"],)"
            R"("alarmInfo":{"total":1,"alarmList":[{"alarmCode":101,"level":2,"timeStart":1700000095}]},)"
            R"("snapInfo":{"xidList":[{"id":7,"type":"VID","macro":"BAT_SOC","brief":null,"data":"42"},)"
            R"({"id":8,"type":"PID","macro":"M","brief":"B","data":"1.5"}]}})");
}

TEST(SnapUnmarshal, LooseAndStrictCorners) {
  // Keys match without regard to case; unknown keys are ignored; null and [] stay apart.
  auto snap =
      UnmarshalSnapJson(R"({"TIMESTAMP":5,"other":{"x":[1]},"cellixSn":[],"alarmInfo":{"alarmList":null}})");
  ASSERT_TRUE(snap) << snap.error().message;
  EXPECT_EQ(snap->TimeStamp, 5U);
  // Fields absent from the input are written with zero values, and the empty cellixSn stays []
  // while the null alarmList stays null.
  EXPECT_EQ(*SnapFile::Marshal(*snap),
            R"({"timeStamp":5,"tovaxSn":"","cellixSn":[],"alarmInfo":{"total":0,"alarmList":null},)"
            R"("snapInfo":{"xidList":null}})");

  // Numbers are not converted from strings, and 70000 is refused as an id because it needs more
  // than 16 bits. The last entry is a complete object followed by stray text.
  for (const char* bad :
       {R"({"timeStamp":"5"})", R"({"timeStamp":-1})", R"({"timeStamp":1.5})",
        R"({"snapInfo":{"xidList":[{"id":70000}]}})", R"({"cellixSn":[1]})", "[1]", "{", R"({"a":1} x)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UnmarshalSnapJson(bad));
  }
  // A bare null is accepted as a whole document, unlike the array above.
  EXPECT_TRUE(UnmarshalSnapJson(" null "));
}

}  // namespace
