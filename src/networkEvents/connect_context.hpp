#pragma once
// The state of one device connection: identity, protocol parser, the packet waiting to be written and the
// queue that receives the output of the command in flight.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "domain/error.hpp"
#include "networkEvents/done_chan.hpp"
#include "utils/xlog/parser.hpp"

namespace networkEvents {

class ConnectContext : public xlog::ParserOwner {
 public:
  explicit ConnectContext(const xlog::Settings& settings) : parser_(settings, *this) {}

  std::string ConnUUID() const override;
  void SetUUID(std::string uuid);
  std::string SN() const;
  void SetSN(std::string sn) override;
  // Called, outside the context's lock, each time SetSN changes the SN (set before packets are decoded).
  void OnSNChange(std::function<void(const std::string&)> f);
  bool OfferCmdResult(std::string text) override;

  xlog::XlogPackageParser& XlogPackageParser() { return parser_; }

  // Stores `packet` as the SendBuffer if it is empty and then gives the context a new DoneChan, both under
  // the context's lock so that an output arriving meanwhile meets the new queue. Null when a packet is
  // still waiting to be written, or the command before is still waiting for its output: one command at a
  // time, so that no caller is answered with another's output.
  std::shared_ptr<DoneChan> BeginCommand(std::string packet);
  // The command of `chan` has its output or has given up waiting: the next one may go.
  void EndCommand(const std::shared_ptr<DoneChan>& chan);
  // Takes the SendBuffer's content and leaves it empty, in one atomic step; null when it was empty.
  std::shared_ptr<const std::string> TakeSendBuffer() { return sendBuffer_.exchange(nullptr); }

 private:
  xlog::XlogPackageParser parser_;
  mutable std::mutex mu_;  // UUID, SN and DoneChan
  std::string uuid_;
  std::string sn_;
  std::function<void(const std::string&)> onSN_;
  std::shared_ptr<DoneChan> doneChan_ = std::make_shared<DoneChan>();
  std::shared_ptr<DoneChan> awaiting_;  // the queue of the command in flight, until EndCommand
  std::atomic<std::shared_ptr<const std::string>> sendBuffer_;
};

}  // namespace networkEvents
