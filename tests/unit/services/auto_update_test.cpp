// The workbook generator's combinations, merging and guards, the listing's page arithmetic and the
// download parameter's decoding, without stores.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "controllers/auto_update.hpp"
#include "jobs/auto_update_config_file.hpp"
#include "repositories/redis/auto_update.hpp"
#include "services/auto_update.hpp"
#include "support/test_env.hpp"

namespace {

using Strings = std::vector<std::string>;

// Results are ordered by combination size and then by input position, each joined with commas.
// Four versions give 4 singles, 6 pairs, 4 triples and 1 full set, so 15 in all (2^4 - 1). No
// versions give an empty list, not one empty string.
TEST(AutoUpdateCombinations, DepthFirstByCountThenPosition) {
  const struct {
    Strings versions;
    Strings want;
  } cases[] = {
      {{}, {}},
      {{"a"}, {"a"}},
      {{"a", "b"}, {"a", "b", "a,b"}},
      {{"a", "b", "c"}, {"a", "b", "c", "a,b", "a,c", "b,c", "a,b,c"}},
      {{"a", "b", "c", "d"},
       {"a", "b", "c", "d", "a,b", "a,c", "a,d", "b,c", "b,d", "c,d", "a,b,c", "a,b,d", "a,c,d", "b,c,d",
        "a,b,c,d"}},
  };
  for (const auto& tc : cases) EXPECT_EQ(jobs::allCombinations(tc.versions), tc.want) << tc.versions.size();
}

domain::AutoUpdateSoftwareVersionInfo Ems(std::string v, std::string remark = {}) {
  return {std::move(v), std::move(remark)};
}

TEST(AutoUpdateEmsVersions, SpecialEntriesMergeIntoTheDefault) {
  domain::AutoUpdateTovaxConfig cfg;
  // Two Cellix versions expand to the keys "A", "B" and "A,B", and each of E1 and E2 gets all
  // three.
  cfg.defaultType = {{Ems("E1", "default remark"), Ems("E2")}, {"A", "B"}, {"p1", "p2"}};
  cfg.specialType = {
      // Same EMS version and one shared combination: default steps then special ones, own remark per row.
      {.emsVersions = {Ems("E1", "special remark")},
       .cellixVersions = {"A"},
       .specialUpdateOrder = {"s1"},
       .useDefaultUpdate = true},
      // No Cellix versions and a new EMS version: listed without rows.
      {.emsVersions = {Ems("E9")}, .specialUpdateOrder = {"s2"}},
      // A new EMS version keeps the entry's remark; the special order alone.
      {.emsVersions = {Ems("E3", "r3")}, .cellixVersions = {"C"}, .specialUpdateOrder = {"s3"}},
  };
  auto map = jobs::BuildEmsVersions(cfg);
  ASSERT_TRUE(map) << map.error().message;
  // The keys are E1 and E2 from the default, plus E9 and E3. The special entry for E1 merges into
  // the existing key.
  ASSERT_EQ(map->size(), 4u);
  const auto& e1 = map->at("E1");
  EXPECT_EQ(e1.Remark, "default remark");
  EXPECT_EQ(e1.Config.at("A").Order, (Strings{"p1", "p2", "s1"}));
  // The special remark lands on the shared row only. The remark of E1 itself, checked above, stays
  // the default's.
  EXPECT_EQ(e1.Config.at("A").Remark, "special remark");
  // The special entry lists only "A", so the "A,B" row keeps the default steps and has no remark.
  EXPECT_EQ(e1.Config.at("A,B").Order, (Strings{"p1", "p2"}));
  EXPECT_EQ(e1.Config.at("A,B").Remark, "");
  EXPECT_TRUE(map->at("E9").Config.empty());
  EXPECT_EQ(map->at("E3").Remark, "r3");
  EXPECT_EQ(map->at("E3").Config.at("C").Order, (Strings{"s3"}));
}

// A default entry without Cellix versions still gets one row, keyed by the text "null". A special
// entry without them, like E9 above, gets no row.
TEST(AutoUpdateEmsVersions, DefaultWithoutCellixIsNull) {
  domain::AutoUpdateTovaxConfig cfg;
  cfg.defaultType = {{Ems("E1")}, {}, {"p1"}};
  auto map = jobs::BuildEmsVersions(cfg);
  ASSERT_TRUE(map);
  ASSERT_EQ(map->at("E1").Config.size(), 1u);
  EXPECT_TRUE(map->at("E1").Config.contains("null"));
}

// The names are all different, so n versions give 2^n - 1 distinct combinations.
Strings Versions(size_t n) {
  Strings v;
  for (size_t i = 0; i < n; ++i) v.push_back("C" + std::to_string(i));
  return v;
}

TEST(AutoUpdateEmsVersions, RefusesRulesThatDoNotFitOneSheet) {
  // 19 versions: 524,287 combinations, 1,048,575 rows with the header: fits, but not twice.
  domain::AutoUpdateTovaxConfig fits;
  fits.defaultType = {{Ems("E1")}, Versions(19), {}};
  EXPECT_TRUE(jobs::BuildEmsVersions(fits));

  // Every combination takes two rows. Twenty versions need 2 * 1,048,575 + 1 = 2,097,151 rows, and
  // nineteen versions under two EMS versions need 2,097,149. With 64 versions the count 2^64 no
  // longer fits in 64 bits, so that case also covers overflow.
  const struct {
    const char* name;
    size_t cellix;
    size_t ems;
  } cases[] = {{"20 versions", 20, 1}, {"64 versions", 64, 1}, {"19 versions twice", 19, 2}};
  for (const auto& tc : cases) {
    domain::AutoUpdateTovaxConfig cfg;
    // Different EMS names keep the entries from merging, so their rows add up.
    for (size_t i = 0; i < tc.ems; ++i) cfg.defaultType.emsVersions.push_back(Ems("E" + std::to_string(i)));
    cfg.defaultType.cellixVersions = Versions(tc.cellix);
    auto map = jobs::BuildEmsVersions(cfg);
    ASSERT_FALSE(map) << tc.name;
    EXPECT_NE(map.error().message.find("1048576"), std::string::npos) << map.error().message;
  }
}

TEST(AutoUpdateWorkbook, RefusesBadSheetNamesAndWritesNothing) {
  testenv::TempDir dir;
  // The text in why must appear in the error, and nullptr means the workbook is written. The
  // length limit counts characters, not bytes: the last case has 31 characters but 93 bytes in
  // UTF-8.
  const struct {
    Strings tovax;
    const char* why;
  } cases[] = {
      {{std::string(32, 'T')}, "31"},
      {{"a/b"}, "[]:*?/\\"},
      {{"a[1]"}, "[]:*?/\\"},
      {{"'x"}, "apostrophe"},
      {{"Tovax"}, nullptr},
      {{"Tovax", "TOVAX"}, "letter case"},
      {{"说明"}, "letter case"},
      {{"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一", "X"}, nullptr},  // 31 characters
  };
  for (const auto& tc : cases) {
    std::vector<domain::AutoUpdateConfig> rules;
    // Each rule is otherwise minimal and valid, so only the sheet names decide the result.
    for (const auto& t : tc.tovax) rules.push_back({t, {{{Ems("E1")}, {"A"}, {"p"}}, {}}});
    const auto path = dir.path() / "w.xlsx";
    // A file left by an earlier successful case would break the check that a refused workbook
    // writes nothing.
    std::filesystem::remove(path);
    auto st = jobs::WriteAutoUpdateWorkbook(path.string(), rules, {});
    if (tc.why == nullptr) {
      EXPECT_TRUE(st) << tc.tovax[0] << ": " << st.error().message;
      EXPECT_TRUE(std::filesystem::exists(path));
      continue;
    }
    ASSERT_FALSE(st) << tc.tovax[0];
    EXPECT_NE(st.error().message.find(tc.why), std::string::npos) << st.error().message;
    EXPECT_FALSE(std::filesystem::exists(path)) << tc.tovax[0];
  }
}

// Excel allows 32,767 characters in a cell, so a remark of 40,000 must be an error that names the
// cell. I2 lies in the first row below the header.
TEST(AutoUpdateWorkbook, ReportsACellTooLongForExcel) {
  testenv::TempDir dir;
  std::vector<domain::AutoUpdateConfig> rules{{"T1", {{{Ems("E1", std::string(40000, 'r'))}, {}, {}}, {}}}};
  auto st = jobs::WriteAutoUpdateWorkbook((dir.path() / "w.xlsx").string(), rules, {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("I2"), std::string::npos) << st.error().message;
}

TEST(AutoUpdateListing, PageRange) {
  constexpr uint64_t kMax = UINT64_MAX;
  // Pages count back from the end of the list, so start is the higher index. For page 1 of size 10
  // over 25 items, start is 24 and stop is 15. Page 3 starts at 24 - 20 = 4 and its stop is raised
  // to 0. Page 4 would start at -6, which is an error. The huge values check for overflow: 2^33 *
  // 2^31 is 2^64, which wraps to 0 in 64 bits.
  const struct {
    uint64_t page, size;
    int64_t length;
    int64_t stop, start;  // -1: an error
    const char* error;
  } cases[] = {
      {1, 10, 25, 15, 24, nullptr},
      {3, 10, 25, 0, 4, nullptr},
      {4, 10, 25, -1, -1, "param page too large(page = 4)."},
      {1, 10, 0, -1, -1, "param page too large(page = 1)."},
      {0, 10, 25, -1, -1, "param page error(page = 0)."},
      {1, 0, 25, -1, -1, "param size error(size = 0)."},
      {1, kMax, 25, 0, 24, nullptr},
      {kMax, 1, 25, -1, -1, "param page too large(page = 18446744073709551615)."},
      {uint64_t{1} << 33, uint64_t{1} << 31, 25, -1, -1, "param page too large(page = 8589934592)."},
      {2, uint64_t{1} << 63, 25, -1, -1, "param page too large(page = 2)."},
  };
  for (const auto& tc : cases) {
    auto r = redis::AutoUpdateConfigFilePageRange(tc.page, tc.size, tc.length);
    if (tc.error != nullptr) {
      ASSERT_FALSE(r) << tc.page << "/" << tc.size;
      EXPECT_EQ(r.error().message, tc.error);
      continue;
    }
    ASSERT_TRUE(r) << tc.page << "/" << tc.size << ": " << r.error().message;
    EXPECT_EQ(r->stop, tc.stop);
    EXPECT_EQ(r->start, tc.start);
  }
}

TEST(AutoUpdateDownload, DecodesOnlyUnpaddedUrlSafeBase64) {
  // A lone character carries 6 bits, too few for a byte, so it is refused. Empty input is valid
  // and gives an empty string, not nullopt.
  const struct {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"YS54bHN4", "a.xlsx"},
      {"YQ", "a"},
      {"YQ==", std::nullopt},
      {"-_8", std::string("\xfb\xff")},
      {"+/8", std::nullopt},
      {"Y", std::nullopt},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(controllers::DecodeBase64URLRaw(tc.in), tc.want) << tc.in;
  EXPECT_EQ(controllers::EscapeFileName("a b\r\n\"';.xlsx"), "a%20b%0D%0A%22%27%3B.xlsx");
  // Escaping works on UTF-8 bytes, so one character becomes three escapes.
  EXPECT_EQ(controllers::EscapeFileName("表"), "%E8%A1%A8");
}

TEST(AutoUpdateListing, PagingNumbersAreReadLikeAtoi) {
  // Each fallback differs from the expected number, so a failed parse cannot pass.
  EXPECT_EQ(controllers::ParseDecimal("12").value_or(-1), 12);
  EXPECT_EQ(controllers::ParseDecimal("+3").value_or(-1), 3);
  EXPECT_EQ(controllers::ParseDecimal("-3").value_or(0), -3);
  EXPECT_EQ(controllers::ParseDecimal("x1").error().message, "strconv.Atoi: parsing \"x1\": invalid syntax");
  EXPECT_EQ(controllers::ParseDecimal("").error().message, "strconv.Atoi: parsing \"\": invalid syntax");
  EXPECT_EQ(controllers::ParseDecimal("99999999999999999999").error().message,
            "strconv.Atoi: parsing \"99999999999999999999\": value out of range");
}

TEST(AutoUpdateFileName, LocalDateAndNanosecondRemainder) {
  using namespace std::chrono;
  // Noon UTC keeps the local date on 5 March for offsets from -12 up to just under +12 hours. The
  // count 1,000,042,017 ends in 042017, which shows that the leading zero is kept in the name.
  const auto t = sys_days{2024y / 3 / 5} + 12h + nanoseconds(1'000'042'017);
  const std::string name = services::AutoUpdateConfigFileName(time_point_cast<system_clock::duration>(t));
  EXPECT_EQ(name, "【生产环境】自动升级配置表_20240305_042017.xlsx");
}

}  // namespace
