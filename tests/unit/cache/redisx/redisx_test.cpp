// The Redis layer against a real server: exact command effects, the nil reply, stream consumer groups.
#include "cache/redisx/redisx.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/raw_redis.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using redisx_test::RawRedis;

// Fixture that drives the layer under test and checks it through a second, independent client,
// raw_. That client also plants values of the wrong type and cleans up, so the effects of a redisx
// call are read back without trusting redisx itself. GoogleTest builds a new fixture object for
// each test, so SetUp and TearDown run around every one.
class RedisxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_ENV(addr, "VT_TEST_REDIS_ADDR");
    addr_ = addr;
    ASSERT_TRUE(redisx::Init(redisx::Config{.Addrs = {addr}, .DB = 12}));
    raw_ = std::make_unique<RawRedis>(addr);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped early, for instance at the failed Init
    // assertion. raw_ is still null then and there is nothing to delete.
    if (!raw_) return;
    // The pattern is limited to this run's prefix, so other keys in the database stay untouched.
    // The loop condition also tests keys, which makes a null reply delete nothing.
    auto keys = raw_->Cmd({"KEYS", prefix_ + "*"});
    for (std::size_t i = 0; keys && i < keys->elements; ++i) raw_->Cmd({"DEL", keys->element[i]->str});
  }
  std::string Key(std::string_view name) const { return prefix_ + std::string(name); }

  std::string addr_;
  std::unique_ptr<RawRedis> raw_;
  // The process id keeps runs in separate processes apart. Tests in the same process share the
  // prefix, and some share a name such as "h", so they depend on TearDown having removed the keys
  // of the test before.
  const std::string prefix_ = "vorratoolbox:test:" + std::to_string(::getpid()) + ":";
};

TEST_F(RedisxTest, HashesAndTheNilReply) {
  const auto key = Key("h");
  // Two argument forms write to the same hash. The second call must add field c and leave a and b
  // in place, which the HGetAll comparison below confirms.
  ASSERT_TRUE(redisx::HSet(key, std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(redisx::HSet(key, redisx::FieldValues{{"c", "3"}}));
  EXPECT_EQ(redisx::HGet(key, "b").value_or("?"), "2");

  // HGET has two ways to miss: a field absent from an existing hash, and a key that does not
  // exist. Both must surface as the same nil error.
  for (auto [k, field] : {std::pair{key, "zz"}, std::pair{Key("absent"), "a"}}) {
    auto miss = redisx::HGet(k, field);
    ASSERT_FALSE(miss);
    EXPECT_TRUE(miss.error().Is(redisx::kNil));
    EXPECT_EQ(miss.error().message, "redis: nil");
  }
  EXPECT_EQ(redisx::HGetAll(key).value(), (redisx::StringMap{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  // Unlike HGET, HGETALL answers a missing key with an empty reply rather than nil, so this is a
  // success holding an empty map.
  auto none = redisx::HGetAll(Key("absent"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // a wrong-type error is a failure, not the nil reply
  raw_->Cmd({"SET", Key("s"), "x"});
  auto wrong = redisx::HGet(Key("s"), "a");
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(wrong.error().Is(redisx::kNil));
  EXPECT_NE(wrong.error().message.find("WRONGTYPE"), std::string::npos);
}

TEST_F(RedisxTest, DelAndExpireAt) {
  // Redis would reject a DEL without keys with a message about the number of arguments. The
  // different text here shows that the layer refuses the empty list itself.
  auto empty = redisx::Del({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "no key provided");

  raw_->Cmd({"SET", Key("k1"), "1"});
  raw_->Cmd({"SET", Key("k2"), "2"});
  // The value_or fallback is the opposite of the expected answer here and below, so a failed call
  // cannot pass for a correct one.
  EXPECT_EQ(redisx::ExpireAt(Key("missing"), std::chrono::system_clock::now() + 1h).value_or(true), false);
  const auto at = std::chrono::system_clock::now() + 1h;
  EXPECT_EQ(redisx::ExpireAt(Key("k1"), at).value_or(false), true);
  // EXPIRETIME reports the absolute expiry in whole Unix seconds, so the expected value is cut
  // down in the same way: a moment at 1000.9 s becomes 1000. That is why the time point is kept in
  // a variable instead of being computed again.
  EXPECT_EQ(raw_->Int({"EXPIRETIME", Key("k1")}),
            std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
  // The key "never" was not set. DEL skips missing keys, so their presence in the list must not
  // turn the call into an error.
  ASSERT_TRUE(redisx::Del({Key("k1"), Key("k2"), Key("never")}));
  EXPECT_EQ(raw_->Int({"EXISTS", Key("k1"), Key("k2")}), 0);
}

TEST_F(RedisxTest, JsonValues) {
  const auto key = Key("json");
  // A JSON null is refused before anything is stored, as the EXISTS check of 0 shows.
  auto nullValue = redisx::SetJSON(key, boost::json::value(nullptr), 0ms);
  ASSERT_FALSE(nullValue);
  EXPECT_EQ(nullValue.error().message, "redisx.SetJSON: value is nil");
  EXPECT_EQ(raw_->Int({"EXISTS", key}), 0);

  // Boost.JSON turns a list of pairs that each start with a string into an object, and {1, 2} into
  // an array. Objects keep insertion order, so the round trip can be compared as text with z still
  // ahead of a.
  const boost::json::value doc = {{"z", 1}, {"a", {1, 2}}, {"name", "站点"}};
  ASSERT_TRUE(redisx::SetJSON(key, doc, 0ms));
  // TTL answers -1 for a key that exists without an expiry, so a duration of 0ms means "keep for
  // good" and not "expire at once".
  EXPECT_EQ(raw_->Int({"TTL", key}), -1);
  boost::json::value back;
  ASSERT_TRUE(redisx::GetJSON(key, &back));
  EXPECT_EQ(boost::json::serialize(back), R"({"z":1,"a":[1,2],"name":"站点"})");

  // A lifetime of one and a half seconds shows that milliseconds reach the server. Cut to 1 s,
  // PTTL could be at most 1000; rounded up to 2 s, it would read close to 2000. Only a value above
  // 1000 and up to 1500 passes.
  ASSERT_TRUE(redisx::SetJSON(key, std::map<std::string, int>{{"n", 7}}, 1500ms));
  const auto pttl = raw_->Int({"PTTL", key});
  EXPECT_GT(pttl, 1000);
  EXPECT_LE(pttl, 1500);
  std::map<std::string, int> typed;
  ASSERT_TRUE(redisx::GetJSON(key, &typed));
  EXPECT_EQ(typed.at("n"), 7);

  // The message has its own wording, yet the error still matches kNil, so a caller can recognise a
  // missing key without comparing text.
  auto missing = redisx::GetJSON(Key("nope"), &back);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "redisx.GetJSON: key not found");
  EXPECT_TRUE(missing.error().Is(redisx::kNil));

  // Bare hello without quotes is not valid JSON. The key exists, so the parse failure must stay
  // distinguishable from a missing key.
  raw_->Cmd({"SET", key, "hello"});
  auto bad = redisx::GetJSON(key, &back);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(redisx::kNil));
  EXPECT_FALSE(bad.error().message.empty());

  // The key still holds the unparsable text, so getting this message instead of a parse error
  // shows that the null destination is noticed first. The cast supplies the pointee type that a
  // bare nullptr lacks.
  EXPECT_EQ(redisx::GetJSON(key, static_cast<boost::json::value*>(nullptr)).error().message,
            "redisx.GetJSON: dest is nil");
}

TEST_F(RedisxTest, ListsAndSets) {
  const auto list = Key("list");
  ASSERT_TRUE(redisx::RPush(list, {"a", "b", "c", "d"}));
  EXPECT_EQ(redisx::LLen(list).value_or(-1), 4);
  // Index 1 is the second element and -1 the last, so a, b, c, d shrinks to b, c, d.
  ASSERT_TRUE(redisx::LTrim(list, 1, -1));
  EXPECT_EQ(redisx::LRange(list, 0, -1).value(), (std::vector<std::string>{"b", "c", "d"}));
  // A range entirely past the end is an empty list, and a missing list has length 0; neither is an
  // error. The -1 fallback cannot be mistaken for a length.
  EXPECT_EQ(redisx::LRange(list, 5, 9).value(), std::vector<std::string>{});
  EXPECT_EQ(redisx::LLen(Key("nolist")).value_or(-1), 0);

  const auto set = Key("set");
  // The duplicate x is stored once. SMEMBERS promises no order, so the full comparison waits until
  // y has been removed and one member is left.
  ASSERT_TRUE(redisx::SAdd(set, {"x", "y", "x"}));
  EXPECT_EQ(redisx::SIsMember(set, "y").value_or(false), true);
  ASSERT_TRUE(redisx::SRem(set, {"y"}));
  EXPECT_EQ(redisx::SIsMember(set, "y").value_or(true), false);
  EXPECT_EQ(redisx::SMembers(set).value(), std::vector<std::string>{"x"});
}

TEST_F(RedisxTest, GroupCreationTwiceIsHarmless) {
  const auto stream = Key("stream");
  // XGROUP CREATE fails on a missing key unless told to make the stream. Success here, with EXISTS
  // 1 and XLEN 0, shows that an empty stream is created along with the group. The start "$" means
  // that entries added from now on are delivered.
  ASSERT_TRUE(redisx::XGroupCreate(stream, "g", "$"));
  EXPECT_EQ(raw_->Int({"EXISTS", stream}), 1);
  EXPECT_EQ(raw_->Int({"XLEN", stream}), 0);
  ASSERT_TRUE(redisx::XAdd(stream, redisx::FieldValues{{"payload", "m1"}}));

  auto again = redisx::XGroupCreate(stream, "g", "$");
  ASSERT_FALSE(again);
  // With a start position of 0, rfind can match at the very beginning alone, so this is a prefix
  // test.
  EXPECT_EQ(again.error().message.rfind("BUSYGROUP", 0), 0u) << again.error().message;
  // the group kept its position: the message added after creation is still delivered
  auto read = redisx::XReadGroup("g", "c1", {{stream, ">"}}, 10);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().Messages.at(0).Values.at("payload"), "m1");
}

TEST_F(RedisxTest, BlockingReadTimesOutWithNil) {
  const auto stream = Key("idle");
  ASSERT_TRUE(redisx::XGroupCreate(stream, "g", "$"));
  const auto start = std::chrono::steady_clock::now();
  // Nothing is ever added to this stream, so the read runs into its block time. Running out of
  // time is reported as nil, like any other absent answer.
  auto read = redisx::XReadGroup("g", "c1", {{stream, ">"}}, 1);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(redisx::kNil)) << read.error().message;
  // The block lasts about 5 s; the bound sits 100 ms lower to allow for timer differences between
  // client and server.
  EXPECT_GE(waited, 4900ms);
}

TEST_F(RedisxTest, ReadPendingAckAndDelete) {
  const auto stream = Key("tasks");
  ASSERT_TRUE(redisx::XGroupCreate(stream, "g", "$"));
  auto id = redisx::XAdd(stream, std::map<std::string, std::string>{{"payload", R"({"type":"t"})"}});
  ASSERT_TRUE(id);
  EXPECT_NE(id->find('-'), std::string::npos);
  // The second message gives the count of 1 something to cut off, and it must survive the removal
  // of the first one below.
  ASSERT_TRUE(redisx::XAdd(stream, redisx::FieldValues{{"payload", "second"}}));

  auto read = redisx::XReadGroup("g", "worker", {{stream, ">"}}, 1);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().Stream, stream);
  ASSERT_EQ(read->front().Messages.size(), 1u);  // COUNT is honoured
  EXPECT_EQ(read->front().Messages[0].ID, *id);
  EXPECT_EQ(read->front().Messages[0].Values.at("payload"), R"({"type":"t"})");

  // The result has two layers: the outer one tells whether the command worked, the inner optional
  // whether such a pending entry exists. RetryCount is 1 after the first delivery, and the
  // consumer filter makes the same ID invisible under "other".
  auto pending = redisx::XPendingExtOne(stream, "g", "worker", *id);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(pending->has_value());
  EXPECT_EQ((*pending)->ID, *id);
  EXPECT_EQ((*pending)->Consumer, "worker");
  EXPECT_EQ((*pending)->RetryCount, 1);
  EXPECT_FALSE(redisx::XPendingExtOne(stream, "g", "other", *id).value().has_value());

  // One call must both acknowledge and delete: the pending entry disappears, and the range
  // afterwards holds just the second message.
  ASSERT_TRUE(redisx::XAckDel(stream, "g", {*id}));
  auto after = redisx::XPendingExtOne(stream, "g", "worker", *id);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_FALSE(after->has_value());
  auto left = redisx::XRangeN(stream, "-", "+", 10);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().Values.at("payload"), "second");
  EXPECT_TRUE(redisx::XAckDel(stream, "g", {*id}));  // already gone: not an error
}

TEST_F(RedisxTest, ClaimAfterIdle) {
  const auto stream = Key("claim");
  ASSERT_TRUE(redisx::XGroupCreate(stream, "g", "$"));
  auto id = redisx::XAdd(stream, redisx::FieldValues{{"payload", "p"}});
  ASSERT_TRUE(id);
  // The message is delivered to "crashed" and not acknowledged, which leaves it pending there with
  // its idle clock running.
  ASSERT_TRUE(redisx::XReadGroup("g", "crashed", {{stream, ">"}}, 10));

  // The entry has been idle for less than 300 ms, so nothing may be taken over yet. The call still
  // succeeds with an empty list.
  auto early = redisx::XAutoClaim(stream, "g", "rescuer", 300ms, 10);
  ASSERT_TRUE(early) << early.error().message;
  EXPECT_TRUE(early->Messages.empty());

  std::this_thread::sleep_for(350ms);
  auto claimed = redisx::XAutoClaim(stream, "g", "rescuer", 300ms, 10);
  ASSERT_TRUE(claimed) << claimed.error().message;
  ASSERT_EQ(claimed->Messages.size(), 1u);
  EXPECT_EQ(claimed->Messages[0].ID, *id);
  EXPECT_EQ(claimed->Messages[0].Values.at("payload"), "p");
  // XAUTOCLAIM returns a cursor for the next scan; "0-0" says the whole pending list has been
  // covered.
  EXPECT_EQ(claimed->Start, "0-0");
  auto pending = redisx::XPendingExtOne(stream, "g", "rescuer", *id);
  ASSERT_TRUE(pending && pending->has_value());
  // The original read counts as one delivery and the claim as the second. The entry has also
  // moved, so "crashed" no longer owns it.
  EXPECT_EQ((*pending)->RetryCount, 2);
  EXPECT_FALSE(redisx::XPendingExtOne(stream, "g", "crashed", *id).value().has_value());

  // a pending entry deleted from the stream is not handed out as a message
  ASSERT_TRUE(redisx::XAdd(stream, redisx::FieldValues{{"payload", "q"}}));
  auto second = redisx::XReadGroup("g", "crashed", {{stream, ">"}}, 10);
  ASSERT_TRUE(second);
  // XDEL removes the entry from the stream but leaves it in the group's pending list, which
  // creates the case under test. The 50 ms pause then exceeds the 10 ms idle limit.
  raw_->Cmd({"XDEL", stream, second->front().Messages[0].ID});
  std::this_thread::sleep_for(50ms);
  auto afterDelete = redisx::XAutoClaim(stream, "g", "rescuer", 10ms, 10);
  ASSERT_TRUE(afterDelete) << afterDelete.error().message;
  // The first message is still unacknowledged and idle long enough to be claimed again, so the
  // list need not be empty. What matters is that nothing comes back without its fields.
  for (const auto& m : afterDelete->Messages) EXPECT_FALSE(m.Values.empty()) << m.ID;
}

TEST_F(RedisxTest, RangeWithCount) {
  const auto stream = Key("range");
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(redisx::XAdd(stream, redisx::FieldValues{{"n", std::to_string(i)}}));
  // Five entries exist; the limit keeps the two oldest, n=0 and n=1.
  auto first = redisx::XRangeN(stream, "-", "+", 2);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[1].Values.at("n"), "1");
  EXPECT_TRUE(redisx::XRangeN(Key("nostream"), "-", "+", 2).value().empty());
}

// Blocked readers each hold a connection for up to 5 s; everyone else must still get through at once.
TEST_F(RedisxTest, BlockedReadersDoNotStarveOtherCommands) {
  const auto stream = Key("busy");
  ASSERT_TRUE(redisx::XGroupCreate(stream, "g", "$"));
  constexpr int kReaders = 40;
  std::atomic<int> finished{0};
  // The threads refer to finished and stream. Being declared later, the vector is destroyed first,
  // and each jthread joins on destruction, so both outlive their users.
  std::vector<std::jthread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&, i] {
      (void)redisx::XReadGroup("g", "c" + std::to_string(i), {{stream, ">"}}, 1);
      ++finished;
    });
  // Gives the readers time to be blocked inside their reads before the other commands start.
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(redisx::HSet(Key("h"), redisx::FieldValues{{"f", std::to_string(i)}}));
  // No reader may have returned yet. Had the 50 writes queued behind the blocked reads, some reads
  // would have timed out first and the counter would be above 0.
  EXPECT_EQ(finished.load(), 0) << "other commands waited for the blocked reads";
  EXPECT_EQ(redisx::HGet(Key("h"), "f").value_or(""), "49");
}

TEST(RedisxFatal, UseBeforeInitEndsTheProcess) {
  // The threadsafe style runs the test program afresh for the child, so an Init made by an earlier
  // test in this process does not carry over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((void)redisx::HGet("k", "f"), ::testing::ExitedWithCode(1),
              "redisx not initialized, call redisx.Init\\(\\) first");
}

// The library never ends the process itself: start-up decides. Run in a child, whose once-guard is fresh.
TEST(RedisxStart, UnreachableRedisPrintsAddressesAndReturnsTheCause) {
  // The child finishes with code 7, chosen by the statement itself, so an exit from inside Init
  // with another code fails the test. A second Init must return the cause again instead of
  // reporting success. _Exit does not flush stdio, hence the explicit fflush before it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // standard output joins standard error so that the address line is checked too
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        auto s = redisx::Init(redisx::Config{.Addrs = {"127.0.0.1:1"}, .DB = 12});
        auto again = redisx::Init(redisx::Config{.Addrs = {"127.0.0.1:1"}, .DB = 12});
        std::fprintf(stderr, "returned: %s\nagain: %s\n", s ? "ok" : s.error().message.c_str(),
                     again ? "ok" : again.error().message.c_str());
        std::fflush(nullptr);
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7),
      "\\[127\\.0\\.0\\.1:1\\]\nreturned: Redis 无法访问: .*refused\nagain: Redis 无法访问: .*refused\n");
}

}  // namespace
