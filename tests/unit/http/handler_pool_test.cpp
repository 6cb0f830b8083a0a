#include "http/handler_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace {

// Tasks that block until all of them run at once: each needs a thread of its own, whether the task
// before it was taken by a thread still awake or by one that had to be woken.
TEST(HandlerPool, BlockedTasksNeverHoldBackTheNextOne) {
  for (unsigned tasks : {2u, 3u, 8u}) {
    std::latch allRunning(tasks);
    std::latch done(tasks);
    http::HandlerPool pool(8);
    for (unsigned i = 0; i < tasks; ++i) {
      pool.Post([&] {
        allRunning.arrive_and_wait();
        done.count_down();
      });
    }
    done.wait();
  }
}

TEST(HandlerPool, QueuedTasksRunBeforeThePoolEnds) {
  std::atomic<int> ran{0};
  {
    http::HandlerPool pool(2);
    for (int i = 0; i < 1000; ++i) pool.Post([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 1000);
}

}  // namespace
