#pragma once
// Runs of one record across instances. Two messages may name the same record (a site analysis saved
// again, a statistics day queued twice), and with several instances they could run at the same time and
// interleave their writes. A run therefore holds the record's lease
// ("vorratoolbox:taskQueue:run:<type>:<record>:lease", renewed while it runs, lapsing with a dead holder),
// and the record remembers the stream id of the last message whose run started there
// ("vorratoolbox:taskQueue:run:<type>:<record>"): a message older than that is stale (a later run has
// started or finished) and is skipped. The same message delivered again (a retry) runs again.
//
//   auto run = taskQueue::RecordRun::Begin(type, recordId, messageId, stop, {.ttl = 30s});
//   if (!run) ...error (kInterrupted at a stop)...
//   if (!*run) ...stale: skip...
//   ...the task...   // the lease goes with *run
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "domain/error.hpp"

namespace taskQueue {

struct RecordRunOptions {
  std::chrono::milliseconds ttl{30000};  // the lease lapses this long after its holder's last renewal
  std::chrono::milliseconds poll{200};   // between tries while another run holds the record
};

class RecordRun {
 public:
  // Waits while another run holds the record (until the stop); nothing when the message is stale.
  static Result<std::unique_ptr<RecordRun>> Begin(std::string_view type, std::string_view record,
                                                  std::string_view messageId, const std::stop_token& stop,
                                                  const RecordRunOptions& options = {});
  RecordRun(const RecordRun&) = delete;
  RecordRun& operator=(const RecordRun&) = delete;
  ~RecordRun();  // stops the renewals and releases the lease

  RecordRun(std::string lease, std::string token, std::chrono::milliseconds ttl);

 private:
  std::string lease_;
  std::string token_;
  std::jthread renewer_;
};

}  // namespace taskQueue
