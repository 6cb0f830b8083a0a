/*
 * Makes the Redis directory, the terminal publishing and the run claims replaceable, so that code
 * using them can be tested without a Redis server.
 */
#pragma once
// Facade entries of the device directory shared by the instances and of the schedule's run claims; tests
// may replace them.
#include <functional>

#include "repositories/redis/schedule.hpp"
#include "repositories/redis/xlog_directory.hpp"

namespace repositories {

inline std::function<decltype(redis::RegisterDevice)> RegisterDevice = redis::RegisterDevice;
inline std::function<decltype(redis::NameDevice)> NameDevice = redis::NameDevice;
inline std::function<decltype(redis::UnregisterDevice)> UnregisterDevice = redis::UnregisterDevice;
inline std::function<decltype(redis::UnregisterInstance)> UnregisterInstance = redis::UnregisterInstance;
// With an empty keep list the real function calls redis::UnregisterInstance directly, so a fake in
// the UnregisterInstance value above does not see that call.
inline std::function<decltype(redis::PruneInstance)> PruneInstance = redis::PruneInstance;
inline std::function<decltype(redis::InstanceDeviceCount)> InstanceDeviceCount = redis::InstanceDeviceCount;
inline std::function<decltype(redis::DeviceInstance)> DeviceInstance = redis::DeviceInstance;
inline std::function<decltype(redis::ListDevices)> ListDevices = redis::ListDevices;
inline std::function<decltype(redis::SweepDeadInstances)> SweepDeadInstances = redis::SweepDeadInstances;
inline std::function<decltype(redis::PublishTerminal)> PublishTerminal = redis::PublishTerminal;
// A fake that returns true plays the instance that won the run, and false plays one that must skip
// it.
inline std::function<decltype(redis::ClaimScheduledRun)> ClaimScheduledRun = redis::ClaimScheduledRun;

}  // namespace repositories
