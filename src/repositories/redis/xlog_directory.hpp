#pragma once
// The directory of connected devices shared by the instances, and the channels that carry terminal calls
// to the instance holding a device.
//
//   vorratoolbox:xlog:device:<uuid>              hash: instance, owner (the connection), sn
//   vorratoolbox:xlog:sites                      sorted set of the uuids, by first registration (the list)
//   vorratoolbox:xlog:instance:<id>:devices      set of the uuids an instance holds
//   vorratoolbox:xlog:instances                  set of the instances that hold devices
//   vorratoolbox:xlog:call:<id>                  channel: calls for the devices an instance holds
//   vorratoolbox:xlog:reply:<id>                 channel: answers to the calls an instance relayed
//
// An entry is removed only by the connection that wrote it (its owner value), by a sweep once its
// instance's liveness key has lapsed, or by its instance when that stops.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.hpp"

namespace redis {

struct DirectoryEntry {
  std::string uuid;
  std::string sn;
  std::string owner;  // instance + connection: "<instance>/<process token>/<number>"
};

struct DirectoryPage {
  std::vector<DirectoryEntry> rows;  // uuid and sn
  uint64_t total = 0;
};

std::string TerminalCallChannel(std::string_view instance);
std::string TerminalReplyChannel(std::string_view instance);
// Publishes a call or a reply: how many instances heard it (0: nobody listens on the channel).
Result<int64_t> PublishTerminal(std::string_view channel, std::string_view message);

// Writes the entry for `instance` (a device that moved from another instance leaves that one's set).
Status RegisterDevice(std::string_view instance, const DirectoryEntry& e);
// Sets the SN while the entry is still the one `e.owner` wrote.
Status NameDevice(const DirectoryEntry& e);
// Removes the entry while it is still the one `e.owner` wrote.
Status UnregisterDevice(std::string_view instance, const DirectoryEntry& e);
// Removes every entry of `instance` (a graceful stop).
Status UnregisterInstance(std::string_view instance);
// Removes the devices of `instance` that are not in `keep` (a resync after lost writes).
Status PruneInstance(std::string_view instance, const std::vector<std::string>& keep);
// How many devices the directory holds for `instance`.
Result<uint64_t> InstanceDeviceCount(std::string_view instance);

// The instance holding `uuid`; nothing when the directory does not know it.
Result<std::optional<std::string>> DeviceInstance(std::string_view uuid);
// Rows [start, start + count) of the list, in registration order, and the number of all rows.
Result<DirectoryPage> ListDevices(uint64_t start, uint64_t count);
// Removes the entries of every instance whose liveness key (`livenessPrefix` + id) is gone; answers how
// many devices left the list.
Result<int64_t> SweepDeadInstances(std::string_view livenessPrefix);

}  // namespace redis
