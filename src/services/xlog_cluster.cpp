#include "services/xlog_cluster.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cache/redisx/lease.hpp"
#include "domain/res_page.hpp"
#include "logger/logger.hpp"
#include "repositories/xlog_directory_facade.hpp"

namespace services {

namespace {

// How much longer a relayed call waits than the holder waits for the device: the holder's own time-out
// text comes back within it.
constexpr std::chrono::milliseconds kRelayMargin{1500};
constexpr std::chrono::milliseconds kDrainBound{2000};

Error ConnectMissing(const std::string& uuid) {
  return Error("send xlog cmd filed : Connect missing, UUID: " + uuid);
}

Error TimedOut(const std::string& uuid) {
  return Error("send xlog cmd timeout, UUID: " + uuid + ", err: context deadline exceeded");
}

std::string Field(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::atomic<std::shared_ptr<XlogCluster>>& Installed() {
  static std::atomic<std::shared_ptr<XlogCluster>> cluster;
  return cluster;
}

}  // namespace

XlogCluster::XlogCluster(XlogClusterOptions options)
    : options_(std::move(options)),
      ownerPrefix_(options_.instanceID + "/" + redisx::NewLeaseToken() + "/"),
      callChannel_(redis::TerminalCallChannel(options_.instanceID)),
      replyChannel_(redis::TerminalReplyChannel(options_.instanceID)),
      callPool_(std::max(1u, options_.callThreads)) {}

XlogCluster::~XlogCluster() {
  Stop();
}

Status XlogCluster::Start() {
  writer_ = std::jthread([this](const std::stop_token& stop) { writer(stop); });
  subscription_ = std::make_unique<redisx::Subscription>(
      std::vector<std::string>{callChannel_, replyChannel_},
      [this](const std::string& channel, std::string message) { onMessage(channel, std::move(message)); });
  if (!subscription_->WaitSubscribed(std::chrono::seconds(5)))
    return Fail("the terminal relay could not subscribe to " + callChannel_ + " yet");
  return {};
}

void XlogCluster::Stop() {
  {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    // What the device server's close queued is written first, within a bound.
    drained_.wait_for(lock, kDrainBound, [this] { return queue_.empty() && idle_; });
    stopping_ = true;
  }
  writer_.request_stop();
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  subscription_.reset();
  callPool_.join();
  if (auto s = repositories::UnregisterInstance(options_.instanceID); !s)
    logger::Log().Warn("the device directory keeps this instance's devices until a sweep",
                       {logger::Err(s.error())});
  std::lock_guard lock(callsMu_);
  for (auto& [id, p] : calls_) p.set_value(std::unexpected(Error("the instance is stopping")));
  calls_.clear();
}

void XlogCluster::Registered(const networkEvents::ConnEntry& e) {
  enqueue(Op::Register, e);
}
void XlogCluster::Named(const networkEvents::ConnEntry& e) {
  enqueue(Op::Name, e);
}
void XlogCluster::Closed(const networkEvents::ConnEntry& e) {
  enqueue(Op::Unregister, e);
}

void XlogCluster::enqueue(Op op, const networkEvents::ConnEntry& e) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    redis::DirectoryEntry entry{e.uuid, e.sn, ownerPrefix_ + std::to_string(e.conn)};
    auto it = held_.find(e.uuid);
    if (op == Op::Register) {
      held_[e.uuid] = entry;
    } else if (it != held_.end() && it->second.owner == entry.owner) {
      if (op == Op::Name)
        it->second.sn = e.sn;
      else
        held_.erase(it);
    }
    queue_.push_back({op, std::move(entry)});
  }
  wake_.notify_one();
}

void XlogCluster::writer(const std::stop_token& stop) {
  auto nextSweep = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    std::deque<Write> batch;
    {
      std::unique_lock lock(mu_);
      idle_ = true;
      drained_.notify_all();
      wake_.wait_until(lock, stop, nextSweep, [this] { return !queue_.empty(); });
      if (stop.stop_requested()) return;
      batch.swap(queue_);
      idle_ = false;
    }
    for (const auto& w : batch) apply(w);
    if (std::chrono::steady_clock::now() >= nextSweep) {
      sweep();
      nextSweep = std::chrono::steady_clock::now() + options_.sweep;
    }
  }
}

void XlogCluster::apply(const Write& w) {
  Status s;
  switch (w.op) {
    case Op::Register:
      s = repositories::RegisterDevice(options_.instanceID, w.entry);
      break;
    case Op::Name:
      s = repositories::NameDevice(w.entry);
      break;
    case Op::Unregister:
      s = repositories::UnregisterDevice(options_.instanceID, w.entry);
      break;
  }
  if (s) return;
  logger::Log().Warn("device directory write failed: rewritten at the next sweep",
                     {logger::String("uuid", w.entry.uuid), logger::Err(s.error())});
  std::lock_guard lock(mu_);
  dirty_ = true;
}

void XlogCluster::sweep() {
  if (auto n = repositories::SweepDeadInstances(options_.livenessPrefix); !n) {
    logger::Log().Warn("device directory sweep failed", {logger::Err(n.error())});
  } else if (*n > 0) {
    logger::Log().Info("devices of stopped instances left the directory", {logger::Int("devices", *n)});
  }
  // This instance's own entries: written again when a write failed or the directory counts otherwise.
  std::vector<redis::DirectoryEntry> local;
  bool rewrite = false;
  {
    std::lock_guard lock(mu_);
    rewrite = dirty_;
    local.reserve(held_.size());
    for (const auto& [uuid, e] : held_) local.push_back(e);
  }
  if (!rewrite) {
    auto count = repositories::InstanceDeviceCount(options_.instanceID);
    rewrite = !count || *count != local.size();
  }
  if (!rewrite) return;
  {
    std::lock_guard lock(mu_);
    dirty_ = false;
  }
  std::vector<std::string> keep;
  keep.reserve(local.size());
  for (const auto& e : local) keep.push_back(e.uuid);
  Status s = repositories::PruneInstance(options_.instanceID, keep);
  for (const auto& e : local) {
    if (!s) break;
    s = repositories::RegisterDevice(options_.instanceID, e);
  }
  if (s) return;
  logger::Log().Warn("device directory rewrite failed", {logger::Err(s.error())});
  std::lock_guard lock(mu_);
  dirty_ = true;
}

Result<std::string> XlogCluster::Send(const std::string& uuid, std::string_view cmd) {
  auto holder = repositories::DeviceInstance(uuid);
  if (!holder) {
    logger::Log().Warn("device directory lookup failed",
                       {logger::String("uuid", uuid), logger::Err(holder.error())});
    return std::unexpected(ConnectMissing(uuid));
  }
  // Unknown, or listed here although this instance no longer holds it (a write still queued).
  if (!*holder || **holder == options_.instanceID) return std::unexpected(ConnectMissing(uuid));
  const std::string id = std::to_string(++callNumbers_);
  std::future<Result<std::string>> answer;
  {
    std::lock_guard lock(callsMu_);
    answer = calls_[id].get_future();
  }
  auto forget = [&] {
    std::lock_guard lock(callsMu_);
    calls_.erase(id);
  };
  boost::json::object call{{"id", id}, {"uuid", uuid}, {"cmd", cmd}, {"reply", replyChannel_}};
  auto heard =
      repositories::PublishTerminal(redis::TerminalCallChannel(**holder), boost::json::serialize(call));
  if (!heard || *heard == 0) {
    // Nobody listens on the holder's channel: it has died, and the sweep has not removed it yet.
    if (!heard)
      logger::Log().Warn("terminal relay publish failed",
                         {logger::String("uuid", uuid), logger::Err(heard.error())});
    forget();
    return std::unexpected(ConnectMissing(uuid));
  }
  if (answer.wait_for(options_.sendTimeout + kRelayMargin) == std::future_status::ready) return answer.get();
  forget();
  // A reply that still arrives finds no caller and is dropped.
  return std::unexpected(TimedOut(uuid));
}

Result<networkEvents::XlogPage> XlogCluster::Page(uint64_t page, uint64_t size) {
  networkEvents::XlogPage out{{}, size, page, 0};
  // A page past every row still answers the total.
  const uint64_t start = domain::PageSkip(page, size).value_or(std::numeric_limits<uint64_t>::max());
  auto rows = repositories::ListDevices(start, size);
  if (!rows) return std::unexpected(rows.error());
  out.total = rows->total;
  out.data.reserve(rows->rows.size());
  for (auto& r : rows->rows) out.data.push_back({std::move(r.sn), std::move(r.uuid)});
  return out;
}

void XlogCluster::onMessage(const std::string& channel, std::string message) {
  if (channel == replyChannel_) {
    takeReply(message);
    return;
  }
  // The device's answer takes up to the send time-out: the subscriber's thread must not wait for it.
  boost::asio::post(callPool_, [this, message = std::move(message)] { serveCall(message); });
}

void XlogCluster::serveCall(const std::string& message) {
  boost::system::error_code ec;
  auto v = boost::json::parse(message, ec);
  if (ec || !v.is_object()) {
    logger::Log().Warn("malformed terminal relay call dropped");
    return;
  }
  const auto& call = v.get_object();
  const std::string uuid = Field(call, "uuid");
  const std::string reply = Field(call, "reply");
  auto out = networkEvents::SendXlogCmdDate(uuid, Field(call, "cmd"));
  boost::json::object answer{
      {"id", Field(call, "id")}, {"ok", out.has_value()}, {"text", out ? *out : out.error().message}};
  if (auto s = repositories::PublishTerminal(reply, boost::json::serialize(answer)); !s)
    logger::Log().Warn("terminal relay reply failed", {logger::String("uuid", uuid), logger::Err(s.error())});
}

void XlogCluster::takeReply(std::string_view message) {
  boost::system::error_code ec;
  auto v = boost::json::parse(message, ec);
  if (ec || !v.is_object()) return;
  const auto& answer = v.get_object();
  const auto* ok = answer.if_contains("ok");
  std::lock_guard lock(callsMu_);
  auto it = calls_.find(Field(answer, "id"));
  if (it == calls_.end()) return;  // its caller has given up
  std::string text = Field(answer, "text");
  if (ok && ok->is_bool() && ok->get_bool())
    it->second.set_value(std::move(text));
  else
    it->second.set_value(std::unexpected(Error(std::move(text))));
  calls_.erase(it);
}

void InstallXlogCluster(std::shared_ptr<XlogCluster> cluster) {
  Installed().store(std::move(cluster));
}

std::shared_ptr<XlogCluster> CurrentXlogCluster() {
  return Installed().load();
}

void StopXlogCluster() {
  if (auto cluster = Installed().exchange(nullptr)) cluster->Stop();
}

}  // namespace services
