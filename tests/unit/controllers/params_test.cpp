// The shared request readers: bodies with keys in any letter case (nested records included), positive
// query numbers, paging that cannot overflow, and ObjectId paths and values.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "controllers/params.hpp"
#include "domain/object_id.hpp"
#include "domain/res_page.hpp"
#include "domain/site_analysis.hpp"

namespace {

struct Inner {
  bool enableTimeline = false;
  std::string name;
  VT_JSON_FIELDS(Inner, enableTimeline, name)
};

// Covers the places where a record can be nested: directly, in a vector and in an optional. Field
// names mix upper and lower case, so matching has to work in both directions.
struct Outer {
  std::string sn;
  Inner Options;
  std::vector<Inner> list;
  std::optional<Inner> maybe;
  VT_JSON_FIELDS(Outer, sn, Options, list, maybe)
};

// A request whose target and body are given; keeps the request alive beside its context.
struct Req {
  http::Request raw;
  http::Context ctx;
  // Members are built in declaration order, so raw exists when ctx is made from it. The comma
  // expression puts the body into raw first and then passes raw on, so the context starts from a
  // complete request.
  explicit Req(std::string target, std::string body = {})
      : raw{boost::beast::http::verb::post, target, 11},
        ctx((raw.body() = std::move(body), raw), "127.0.0.1") {}
};

TEST(ReadBody, MatchesKeysWithoutRegardToCase) {
  // No key here has the spelling of its field, at the top level or inside the nested records.
  Req r("/x", R"({"SN":"A1","options":{"ENABLETIMELINE":true,"Name":"n"},
                  "LIST":[{"enabletimeline":true},{"NAME":"b"}],"Maybe":{"name":"m"}})");
  auto body = controllers::ReadBody<Outer>(r.ctx);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->sn, "A1");
  EXPECT_TRUE(body->Options.enableTimeline);
  EXPECT_EQ(body->Options.name, "n");
  ASSERT_EQ(body->list.size(), 2u);
  EXPECT_TRUE(body->list[0].enableTimeline);
  EXPECT_EQ(body->list[1].name, "b");
  ASSERT_TRUE(body->maybe);
  EXPECT_EQ(body->maybe->name, "m");
}

TEST(ReadBody, ExactKeyWinsAndBadBodiesGiveNothing) {
  // Both spellings would match sn. The exact one is kept even though the other comes later in the
  // text.
  Req exact("/x", R"({"sn":"exact","SN":"folded"})");
  EXPECT_EQ(controllers::ReadBody<Outer>(exact.ctx)->sn, "exact");
  // Covers an empty body, text that is not JSON, JSON that is not an object, and a wrong type both
  // at the top and inside a nested record. One bad field rejects the whole body.
  for (const char* bad : {"", "not json", "[]", "\"text\"", R"({"sn":5})", R"({"options":{"name":[]}})"}) {
    Req r("/x", bad);
    EXPECT_FALSE(controllers::ReadBody<Outer>(r.ctx)) << bad;
  }
}

TEST(ReadBody, SiteAnalysisWriteTakesOptionsInEitherCase) {
  for (const char* key : {"Options", "options", "OPTIONS"}) {
    Req r("/x", std::string(R"({"sn":"S","timePeriod":["2024-05-01","2024-05-02"],")") + key +
                    R"(":{"enableTimeline":false,"EnableRuntime":true}})");
    auto body = controllers::ReadBody<domain::SiteAnalysisConfigWrite>(r.ctx);
    ASSERT_TRUE(body) << key;
    EXPECT_FALSE(body->Options.EnableTimeline) << key;
    EXPECT_TRUE(body->Options.EnableRuntime) << key;
    // A missing id leaves the optional empty, whereas the malformed one below makes the whole read
    // fail.
    EXPECT_FALSE(body->Id);
  }
  Req badId("/x", R"({"id":"xyz"})");
  EXPECT_FALSE(controllers::ReadBody<domain::SiteAnalysisConfigWrite>(badId.ctx));
}

TEST(PositiveQuery, AcceptsOnlyPositiveDecimalIntegers) {
  struct Case {
    const char* query;
    std::optional<int64_t> want;
  };
  // 7 is the default passed in the loop; an empty value counts as absent. %2B1 decodes to +1 and
  // 1%20 to a 1 with a trailing blank, so signs and stray characters are refused. The two long
  // numbers are the largest int64 and one more.
  const Case cases[] = {
      {"", 7},
      {"?n=", 7},
      {"?n=1", 1},
      {"?n=42", 42},
      {"?n=0", std::nullopt},
      {"?n=-1", std::nullopt},
      {"?n=%2B1", std::nullopt},
      {"?n=1.5", std::nullopt},
      {"?n=abc", std::nullopt},
      {"?n=9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"?n=9223372036854775808", std::nullopt},
      {"?n=1%20", std::nullopt},
  };
  for (const auto& c : cases) {
    Req r(std::string("/x") + c.query);
    EXPECT_EQ(controllers::PositiveQuery(r.ctx, "n", 7), c.want) << c.query;
  }
}

TEST(Paging, SkipIsCheckedForOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The skip is (page - 1) * size, so page 3 of 20 skips 40. Page 2 of kMax is exactly kMax and
  // still fits, while page 3 would need twice that and gives nothing.
  EXPECT_EQ(domain::PageSkip<int64_t>(1, 20), 0);
  EXPECT_EQ(domain::PageSkip<int64_t>(3, 20), 40);
  EXPECT_EQ(domain::PageSkip<int64_t>(1, kMax), 0);
  EXPECT_EQ(domain::PageSkip<int64_t>(2, kMax), kMax);
  EXPECT_FALSE(domain::PageSkip<int64_t>(3, kMax));
  EXPECT_FALSE(domain::PageSkip<int64_t>(kMax, kMax));
  EXPECT_FALSE(domain::PageSkip<int64_t>(0, 20));
  EXPECT_FALSE(domain::PageSkip<int64_t>(1, -1));

  Req defaults("/x");
  auto page = controllers::ReadPageQuery(defaults.ctx);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->pageNum, 1);
  EXPECT_EQ(page->pageSize, 20);
  // Both numbers are valid on their own, but the page is 2^62, and (2^62 - 1) * 4 is far beyond
  // the int64 limit. The reader must therefore check the product too.
  Req overflow("/x?pageNum=4611686018427387904&pageSize=4");
  EXPECT_FALSE(controllers::ReadPageQuery(overflow.ctx));
  Req bad("/x?pageNum=0");
  EXPECT_FALSE(controllers::ReadPageQuery(bad.ctx));
}

TEST(ObjectId, ParsesHexInPathsAndJson) {
  const std::string hex = "0123456789abcdef01234567";
  // Upper-case digits are accepted, and Hex gives them back in lower case.
  auto id = domain::ObjectId::FromHex("0123456789ABCDEF01234567");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Hex(), hex);
  // Besides the empty text, these are 23 digits, 25 digits, and 24 characters ending in a non-hex
  // g.
  for (const char* bad :
       {"", "0123456789abcdef0123456", "0123456789abcdef012345678", "0123456789abcdef0123456g"})
    EXPECT_FALSE(domain::ObjectId::FromHex(bad)) << bad;
  EXPECT_TRUE(domain::ObjectId().IsZero());

  Req path("/x");
  // Sets the path parameter by hand, since no router has matched this request.
  path.ctx.SetParams({{"id", hex}});
  EXPECT_EQ(controllers::PathObjectId(path.ctx), id);
  path.ctx.SetParams({{"id", "nothex"}});
  EXPECT_FALSE(controllers::PathObjectId(path.ctx));

  // Reading accepts a plain hex string as well as the {"$oid": ...} object; writing, checked last,
  // produces the plain string.
  EXPECT_EQ(domain::ObjectId::FromJsonValue(boost::json::value(hex)), *id);
  EXPECT_EQ(domain::ObjectId::FromJsonValue(boost::json::parse(R"({"$oid":")" + hex + "\"}")), *id);
  EXPECT_THROW(domain::ObjectId::FromJsonValue(boost::json::value(5)), std::invalid_argument);
  EXPECT_EQ(jsonfields::Write(*id), boost::json::value(hex));
}

}  // namespace
