/*
 * Tests the metrics text output and the readiness probe. The first two metrics tests fill a
 * registry of their own; the request test instead drives an http::App by hand and reads the shared
 * registry, where Observe leaves its counts. Rendered output is checked as text, mostly through
 * Has. The probe test blocks one check on a latch, looks at the reported time-out, then releases
 * the latch and waits for recovery.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>

#include "controllers/ops.hpp"
#include "http/router.hpp"
#include "metrics/metrics.hpp"

namespace {

using namespace std::chrono_literals;

// Including the line break pins the end of the line, so an expected value of 4 does not match 40.
// The start is not pinned.
bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(Metrics, ExpositionOfCountersGaugesAndHistograms) {
  metrics::Registry r;
  // The label value holds a quote, a backslash and a real line break, the three characters that
  // the text format escapes. With the increment of 3 here and 1 below, the series must read 4.
  r.NewCounter("t_done_total", "Done.", {{"kind", "a\"b\\c\nd"}}).Inc(3);
  // A second registration of the same name and labels is the same counter.
  r.NewCounter("t_done_total", "Done.", {{"kind", "a\"b\\c\nd"}}).Inc();
  r.NewGauge("t_level", "Level.").Set(2.5);
  auto& h = r.NewHistogram("t_seconds", "Latency.");
  // These values are exact in binary, so the sum prints as 3.8125 without rounding noise.
  // Cumulatively, 0.0625 alone is within 0.1, 0.25 brings its own bound to 2, 0.5 makes 3, and 3.0
  // shows up just in +Inf.
  for (double v : {0.0625, 0.25, 0.5, 3.0}) h.Observe(v);
  std::string out;
  r.Render(out);
  EXPECT_TRUE(Has(out, "# HELP t_done_total Done.\n# TYPE t_done_total counter")) << out;
  EXPECT_TRUE(Has(out, R"(t_done_total{kind="a\"b\\c\nd"} 4)")) << out;
  EXPECT_TRUE(Has(out, "t_level 2.5")) << out;
  // Buckets are cumulative; an observation equal to a bound falls in that bound's bucket.
  EXPECT_TRUE(Has(out, R"(t_seconds_bucket{le="0.1"} 1)")) << out;
  EXPECT_TRUE(Has(out, R"(t_seconds_bucket{le="0.25"} 2)")) << out;
  EXPECT_TRUE(Has(out, R"(t_seconds_bucket{le="0.5"} 3)")) << out;
  EXPECT_TRUE(Has(out, R"(t_seconds_bucket{le="2.5"} 3)")) << out;
  EXPECT_TRUE(Has(out, R"(t_seconds_bucket{le="+Inf"} 4)")) << out;
  EXPECT_TRUE(Has(out, "t_seconds_sum 3.8125")) << out;
  EXPECT_TRUE(Has(out, "t_seconds_count 4")) << out;
}

TEST(Metrics, CountersAddUpAcrossThreads) {
  metrics::Registry r;
  auto& c = r.NewCounter("t_hits_total", "Hits.");
  auto& h = r.NewHistogram("t_hit_seconds", "Hit latency.");
  {
    // The inner block ends the vector's life, which joins the threads before the totals are read.
    // Four threads of 10000 rounds give 40000; the last cumulative bucket holds all observations.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 10000; ++i) {
          c.Inc();
          h.Observe(0.002);
        }
      });
  }
  EXPECT_EQ(c.Value(), 40000u);
  EXPECT_EQ(h.Read().cumulative.back(), 40000u);
}

// Requests are counted under the pattern of the route they reached (or would have reached, when
// middleware answered first), never under the raw path: one series per route, whatever the ids.
TEST(Metrics, RequestsAreCountedByRoutePattern) {
  http::App app;
  // This middleware answers without passing on, so the handler for /guarded/thing does not run,
  // yet its pattern must still label the count.
  app.Use("/guarded", [](http::Context& c) { return c.Status(401).SendString("no"); });
  app.Get("/items/:id", [](http::Context& c) { return c.SendString("item"); });
  app.Get("/guarded/thing", [](http::Context& c) { return c.SendString("never"); });
  struct Case {
    const char* path;
    const char* route;
    unsigned status;
  };
  const Case cases[] = {{"/items/abc", "/items/:id", 200},
                        {"/items/zzz", "/items/:id", 200},
                        {"/guarded/thing", "/guarded/thing", 401},
                        {"/nowhere/42", "unmatched", 404}};
  for (const Case& c : cases) {
    http::Request req{boost::beast::http::verb::get, c.path, 11};
    http::Context ctx(req, "");
    auto st = app.Handle(ctx);
    // Without a server the test reports each request itself. When Handle returns an error, as for
    // the unknown path, the status is derived from that error, not from the response.
    app.Observe(ctx, st ? ctx.ResponseStatus() : http::ErrorStatus(st.error()), 1ms);
  }
  std::string out;
  metrics::Registry::Get().Render(out);
  for (const Case& c : cases) {
    EXPECT_NE(out.find(std::string("vorra_http_requests_total{route=\"") + c.route +
                       "\",method=\"GET\",status=\"" + std::to_string(c.status) + "\"}"),
              std::string::npos)
        << c.path << "\n"
        << out;
  }
  EXPECT_TRUE(Has(out, R"(vorra_http_requests_total{route="/items/:id",method="GET",status="200"} 2)"))
      << out;
  // The raw ID from the first path must not leak into any label.
  EXPECT_EQ(out.find("abc"), std::string::npos);
}

TEST(ReadinessProbe, ReportsEachCheckAndBoundsAHungOne) {
  std::atomic<int> hungCalls{0};
  // The check holds its own share of the latch, so a call that is still waiting keeps it alive
  // independently of this test's variable.
  auto release = std::make_shared<std::latch>(1);
  controllers::ReadinessProbe probe({{"good", [] { return ::Status{}; }},
                                     {"bad", [] { return ::Status(Fail("down")); }},
                                     {"hung",
                                      [&hungCalls, release] {
                                        ++hungCalls;
                                        release->wait();
                                        return ::Status{};
                                      }}},
                                    100ms);
  using Row = std::pair<std::string, std::string>;
  const std::vector<Row> want{{"good", "ok"}, {"bad", "failed"}, {"hung", "timeout"}};
  // The order follows the list of checks, and the hung one is given up after 100 ms.
  EXPECT_EQ(probe.Run(), want);
  // Still stuck: reported at once, without a second call piling up behind the first.
  EXPECT_EQ(probe.Run(), want);
  EXPECT_EQ(hungCalls.load(), 1);
  release->count_down();
  // The stuck call needs a moment to finish after the release, so the probe is polled up to 50
  // times with 10 ms pauses.
  for (int i = 0; i < 50 && probe.Run().back().second != "ok"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(probe.Run().back(), Row("hung", "ok"));
}

}  // namespace
