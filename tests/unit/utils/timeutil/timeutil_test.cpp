// The texts the server exchanges are UTC whatever the process's zone; this binary runs under several TZ
// values (see scripts/test), so a conversion that slips into local time fails here.
#include "utils/timeutil/timeutil.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using timeutil::sys_seconds;

sys_seconds At(year_month_day d, int h, int m, int s) {
  return sys_days{d} + hours{h} + minutes{m} + seconds{s};
}

TEST(TimeUtil, UtcTextsAroundMidnight) {
  struct Case {
    sys_seconds t;
    const char* day;
    const char* dateTime;
  };
  const Case cases[] = {
      {At(2024y / March / 4, 23, 59, 59), "2024-03-04", "2024-03-04 23:59:59"},
      {At(2024y / March / 5, 0, 0, 0), "2024-03-05", "2024-03-05 00:00:00"},
      {At(2024y / February / 29, 12, 3, 4), "2024-02-29", "2024-02-29 12:03:04"},
      {At(1999y / December / 31, 23, 59, 59), "1999-12-31", "1999-12-31 23:59:59"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timeutil::FormatDay(c.t), c.day);
    EXPECT_EQ(timeutil::FormatDateTime(c.t), c.dateTime);
    EXPECT_EQ(timeutil::ParseDateTime(c.dateTime), c.t) << c.dateTime;
    EXPECT_EQ(timeutil::ParseDay(c.day), floor<days>(c.t)) << c.day;
  }
}

TEST(TimeUtil, ParsingIsExact) {
  for (const char* bad : {"2024-3-05", "2024-02-30", "2024-03-05 ", "+024-03-05", "2024/03/05", ""})
    EXPECT_FALSE(timeutil::ParseDay(bad)) << bad;
  for (const char* bad :
       {"2024-03-05 24:00:00", "2024-03-05T10:00:00", "2024-03-05 10:00", "2024-02-30 00:00:00"})
    EXPECT_FALSE(timeutil::ParseDateTime(bad)) << bad;
  EXPECT_EQ(timeutil::ParseDateTime("x").error().message,
            "parsing time \"x\" as \"2006-01-02 15:04:05\": cannot parse");
}

TEST(TimeUtil, YearsAlwaysHaveFourDigits) {
  const sys_seconds zero = At(1y / January / 1, 0, 0, 0);
  EXPECT_EQ(timeutil::FormatDateTime(zero), "0001-01-01 00:00:00");
  EXPECT_EQ(timeutil::Format(timeutil::kDateTimeLayout, zero, timeutil::Utc()), "0001-01-01 00:00:00");
  EXPECT_EQ(timeutil::Format("%Y%m%d %%Y", At(999y / May / 2, 0, 0, 0), timeutil::Utc()), "09990502 %Y");
  EXPECT_EQ(timeutil::Format("%Y", At(12345y / May / 2, 0, 0, 0), timeutil::Utc()), "12345");
}

TEST(TimeUtil, Rfc3339RoundTrips) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"2026-12-15T02:57:50.000Z", "2026-12-15T02:57:50Z"},
                        Case{"2024-05-01T12:00:00.12Z", "2024-05-01T12:00:00.12Z"},
                        Case{"2024-05-01T20:00:00+08:00", "2024-05-01T12:00:00Z"},
                        Case{"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"}}) {
    auto t = timeutil::ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(timeutil::FormatRFC3339(*t), c.out);
  }
  for (const char* bad : {"", "2024-13-01T00:00:00Z", "2024-05-01 12:00:00Z", "2024-05-01T12:00:00",
                          "2024-05-01T12:00:00+8:00"})
    EXPECT_FALSE(timeutil::ParseRFC3339(bad)) << bad;
}

TEST(TimeUtil, NamedZones) {
  auto la = timeutil::LoadZone("America/Los_Angeles");
  ASSERT_TRUE(la);
  // 2024-03-10 is the day summer time starts there: 02:00 PST jumps to 03:00 PDT.
  const sys_seconds noonUtc = At(2024y / March / 10, 12, 0, 0);
  EXPECT_EQ(timeutil::Format(timeutil::kDateTimeLayout, noonUtc, *la), "2024-03-10 05:00:00");
  EXPECT_EQ(timeutil::CivilDay(At(2024y / March / 5, 3, 0, 0), *la), 2024y / March / 4);
  EXPECT_EQ(timeutil::StartOfDay(2024y / March / 10, *la), At(2024y / March / 10, 8, 0, 0));
  EXPECT_EQ(timeutil::StartOfDay(2024y / March / 11, *la), At(2024y / March / 11, 7, 0, 0));
  auto parsed = timeutil::Parse(timeutil::kDateTimeLayout, "2024-03-10 05:00:00", *la);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, noonUtc);
  // Where summer time starts at midnight the day begins at 01:00 local.
  auto saoPaulo = timeutil::LoadZone("America/Sao_Paulo");
  ASSERT_TRUE(saoPaulo);
  EXPECT_EQ(timeutil::StartOfDay(2018y / November / 4, *saoPaulo), At(2018y / November / 4, 3, 0, 0));
  EXPECT_FALSE(timeutil::LoadZone("Nowhere/Atlantis"));
}

TEST(TimeUtil, HttpDateIsGmtInEnglish) {
  EXPECT_EQ(timeutil::FormatHttpDate(At(1994y / November / 6, 8, 49, 37)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(timeutil::FormatHttpDate(At(2024y / February / 29, 23, 59, 59)), "Thu, 29 Feb 2024 23:59:59 GMT");
}

}  // namespace
