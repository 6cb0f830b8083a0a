// The VID/PID dictionaries in the test Redis: single look-ups and the per-export memo.
#include <gtest/gtest.h>

#include "cache/redisx/redisx.hpp"
#include "repositories/alarm_snapshot_facade.hpp"
#include "support/test_env.hpp"

namespace {

// Puts known entries into the two Redis hashes, then asks for them by single look-up and through
// the memo, which must agree on good, incomplete, malformed and missing entries alike. One list of
// wanted answers drives both ways, and a counter in the memo's loader shows how often a dictionary
// is read. The client must be set up before the first HSet.
class EmsparaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_ENV(addr, "VT_TEST_REDIS_ADDR");
    redisx::Init({.Addrs = {addr}, .DB = 12});
    // Ids far above real ones, so the dictionaries' other fields do not matter.
    ASSERT_TRUE(redisx::HSet("vorratoolbox:emspara:VID",
                             redisx::FieldValues{{"60001", R"({"name":"BatVolt","desc":"battery voltage"})"},
                                                 {"60002", R"({"name":"NoDesc"})"},
                                                 {"60003", "not json"},
                                                 {"60004", R"({"name":7})"}}));
    ASSERT_TRUE(
        redisx::HSet("vorratoolbox:emspara:PID",
                     redisx::FieldValues{{"60001", R"({"name":"MaxSoc","desc":"upper SOC limit"})"}}));
  }
};

struct Want {
  int64_t id;
  bool ok;
  std::string name, desc;
  // Tells an absent id from an entry that is there but cannot be used.
  bool nil = false;  // the missing-field error
};

void expectSame(const Result<redis::EmsparaInfo>& got, const Want& w) {
  // The message picks the side that exists, as reading the name of a failed result would be
  // invalid.
  ASSERT_EQ(got.has_value(), w.ok) << (got ? got->name : got.error().message);
  if (w.ok) {
    EXPECT_EQ(got->name, w.name);
    EXPECT_EQ(got->desc, w.desc);
  } else {
    // 60003 must fail with another error than kNil, 60999 with kNil itself.
    EXPECT_EQ(got.error().Is(redisx::kNil), w.nil) << got.error().message;
  }
}

TEST_F(EmsparaTest, SingleLookupsAndTheMemoAnswerAlike) {
  // A missing "desc" reads as empty text, while a "name" that is a number is an error.
  const std::vector<Want> vids = {{60001, true, "BatVolt", "battery voltage"},
                                  {60002, true, "NoDesc", ""},
                                  {60003, false, "", ""},
                                  {60004, false, "", ""},
                                  {60999, false, "", "", true}};
  int loads = 0;
  redis::EmsparaMemo memo([&](redis::EmsparaKind k) {
    ++loads;
    return repositories::GetEmsparaDictionary(k);
  });
  // The second pass must be answered from the memo, or the load count below would rise.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Want& w : vids) {
      SCOPED_TRACE(w.id);
      expectSame(repositories::GetEmsparaVidInfo(w.id), w);
      expectSame(memo.Vid(w.id), w);
    }
  }
  expectSame(repositories::GetEmsparaPidInfo(60001), {60001, true, "MaxSoc", "upper SOC limit"});
  expectSame(memo.Pid(60001), {60001, true, "MaxSoc", "upper SOC limit"});
  expectSame(memo.Pid(60002), {60002, false, "", "", true});
  // Ten VID and two PID questions cost one read each for VID and PID.
  EXPECT_EQ(loads, 2) << "one read per dictionary";
}

// The memo keeps the error as well: three different ids get the same message from a single load.
TEST(EmsparaMemoTest, AFailedReadIsNotRepeated) {
  int loads = 0;
  redis::EmsparaMemo memo([&](redis::EmsparaKind) -> Result<redisx::StringMap> {
    ++loads;
    return Fail("dial tcp: connection refused");
  });
  for (int id = 1; id <= 3; ++id) {
    auto got = memo.Vid(id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "dial tcp: connection refused");
  }
  EXPECT_EQ(loads, 1);
}

}  // namespace
