/*
 * Binds the redis device-call functions to replaceable inline std::function objects, one of each
 * per program. The entries for a batch's file calls and for the heartbeat have other names than
 * the functions behind them, while the stream, lease and active-device entries keep theirs. The
 * variables add no state or checks of their own, so any order that the redis functions need
 * between calls is up to the caller.
 */
#pragma once
// Facade entries of the device file calls (the batch's call lists, the device streams and their leases);
// tests may replace them.
#include <functional>

#include "repositories/redis/device_call.hpp"

namespace repositories {

// The facade name inserts BatchDownload into the redis name, so a search for
// CreateCallFileTaskList finds this binding but not the callers that go through it.
inline std::function<decltype(redis::CreateCallFileTaskList)> CreateBatchDownloadCallFileTaskList =
    redis::CreateCallFileTaskList;
inline std::function<decltype(redis::GetCallFileTaskStandbyList)> GetBatchDownloadCallFileTaskStandbyList =
    redis::GetCallFileTaskStandbyList;
inline std::function<decltype(redis::GetCallFileTaskFailedList)> GetBatchDownloadCallFileTaskFailedList =
    redis::GetCallFileTaskFailedList;
inline std::function<decltype(redis::UpdateCallFileResult)> UpdateBatchDownloadCallFileResult =
    redis::UpdateCallFileResult;
inline std::function<decltype(redis::DeleteCallFileTaskList)> DeleteBatchDownloadCallFileTaskList =
    redis::DeleteCallFileTaskList;
inline std::function<decltype(redis::CallFileWaiting)> BatchDownloadCallFileWaiting = redis::CallFileWaiting;
inline std::function<decltype(redis::MarkCallFileRequested)> MarkBatchDownloadCallFileRequested =
    redis::MarkCallFileRequested;
inline std::function<decltype(redis::CallFileRequested)> BatchDownloadCallFileRequested =
    redis::CallFileRequested;

// CallFile becomes DeviceCall in these two names. Replacing only one of the pair leaves the other
// working on Redis.
inline std::function<decltype(redis::TouchCallFileHeartbeat)> TouchDeviceCallHeartbeat =
    redis::TouchCallFileHeartbeat;
inline std::function<decltype(redis::CallFileHeartbeatAlive)> DeviceCallHeartbeatAlive =
    redis::CallFileHeartbeatAlive;
inline std::function<decltype(redis::AppendDeviceCall)> AppendDeviceCall = redis::AppendDeviceCall;
inline std::function<decltype(redis::ReadDeviceCalls)> ReadDeviceCalls = redis::ReadDeviceCalls;
inline std::function<decltype(redis::AckDeviceCall)> AckDeviceCall = redis::AckDeviceCall;
inline std::function<decltype(redis::EndDeviceStream)> EndDeviceStream = redis::EndDeviceStream;
inline std::function<decltype(redis::TakeDeviceLease)> TakeDeviceLease = redis::TakeDeviceLease;
inline std::function<decltype(redis::RenewDeviceLease)> RenewDeviceLease = redis::RenewDeviceLease;
inline std::function<decltype(redis::ReleaseDeviceLease)> ReleaseDeviceLease = redis::ReleaseDeviceLease;
inline std::function<decltype(redis::ListActiveDevices)> ListActiveDevices = redis::ListActiveDevices;

}  // namespace repositories
