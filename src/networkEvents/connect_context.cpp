/*
 * Guards a device connection's identity and command state with one mutex. BeginCommand stores a
 * packet and opens a fresh result queue, OfferCmdResult feeds that queue, and EndCommand frees the
 * slot for the next command.
 */
#include "networkEvents/connect_context.hpp"

namespace networkEvents {

std::string ConnectContext::ConnUUID() const {
  std::lock_guard lock(mu_);
  return uuid_;
}

void ConnectContext::SetUUID(std::string uuid) {
  std::lock_guard lock(mu_);
  uuid_ = std::move(uuid);
}

std::string ConnectContext::SN() const {
  std::lock_guard lock(mu_);
  return sn_;
}

void ConnectContext::SetSN(std::string sn) {
  std::function<void(const std::string&)> notify;
  {
    std::lock_guard lock(mu_);
    if (sn == sn_) return;
    sn_ = sn;
    notify = onSN_;
  }
  // Called on a copy after unlocking, so the callback may use this context without deadlock.
  if (notify) notify(sn);
}

void ConnectContext::OnSNChange(std::function<void(const std::string&)> f) {
  std::lock_guard lock(mu_);
  onSN_ = std::move(f);
}

bool ConnectContext::OfferCmdResult(std::string text) {
  std::shared_ptr<DoneChan> chan;
  {
    std::lock_guard lock(mu_);
    chan = doneChan_;
  }
  // The local shared_ptr keeps the queue alive if BeginCommand replaces it meanwhile.
  return chan->TryOffer(std::move(text));
}

std::shared_ptr<DoneChan> ConnectContext::BeginCommand(std::string packet) {
  auto next = std::make_shared<const std::string>(std::move(packet));
  std::lock_guard lock(mu_);
  if (awaiting_) return nullptr;
  std::shared_ptr<const std::string> empty;
  if (!sendBuffer_.compare_exchange_strong(empty, next)) return nullptr;
  doneChan_ = std::make_shared<DoneChan>();
  awaiting_ = doneChan_;
  return doneChan_;
}

void ConnectContext::EndCommand(const std::shared_ptr<DoneChan>& chan) {
  std::lock_guard lock(mu_);
  // A late call for an earlier command leaves the current one in place.
  if (awaiting_ == chan) awaiting_.reset();
}

}  // namespace networkEvents
