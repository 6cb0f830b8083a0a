#pragma once
// The registry of handshaken connections by device UUID: written by the event loop, read by request
// threads.
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace networkEvents {

template <class Conn>
class ConnMap {
 public:
  using Ptr = std::shared_ptr<Conn>;

  // Replaces any earlier connection under the same UUID (a device that reconnected).
  void Store(const std::string& uuid, Ptr conn) {
    std::unique_lock lock(mu_);
    map_[uuid] = std::move(conn);
  }

  // Removes the entry only while it still refers to `conn`: when a device has reconnected, the end of its
  // older connection must not unregister the newer one.
  bool RemoveIf(const std::string& uuid, const Conn* conn) {
    std::unique_lock lock(mu_);
    auto it = map_.find(uuid);
    if (it == map_.end() || it->second.get() != conn) return false;
    map_.erase(it);
    return true;
  }

  Ptr Load(const std::string& uuid) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(uuid);
    return it == map_.end() ? nullptr : it->second;
  }

  std::vector<Ptr> Values() const {
    std::shared_lock lock(mu_);
    std::vector<Ptr> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.push_back(v);
    return out;
  }

  // Calls `visit` with up to `count` connections from position `skip` on, in the map's order, under the
  // read lock (so `visit` must not come back here); returns how many connections there are.
  template <class Visit>
  size_t VisitRange(size_t skip, size_t count, Visit&& visit) const {
    std::shared_lock lock(mu_);
    if (skip < map_.size()) {
      auto it = std::next(map_.begin(), static_cast<std::ptrdiff_t>(skip));
      for (; it != map_.end() && count > 0; ++it, --count) visit(*it->second);
    }
    return map_.size();
  }

  size_t Size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }

  void Clear() {
    std::unique_lock lock(mu_);
    map_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Ptr> map_;
};

}  // namespace networkEvents
