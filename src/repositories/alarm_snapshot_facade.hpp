/*
 * Offers the snapshot and dictionary queries as inline std::function variables, so the whole
 * program shares one replaceable target for each.
 */
#pragma once
// Facade entries of the alarm snapshot tables and the VID/PID dictionaries; tests may replace them.
#include <functional>

#include "repositories/pgsql/alarmSnapshot/alarm_snapshot.hpp"
#include "repositories/redis/emspara.hpp"

namespace repositories {

// The decltype keeps the signature in step with the function behind it. Default arguments do not
// carry over, and assigning a replacement is not synchronised with calls on other threads.
inline std::function<decltype(alarmSnapshot::QuerySnapshotData)> QuerySnapshotData =
    alarmSnapshot::QuerySnapshotData;
inline std::function<decltype(alarmSnapshot::QuerySnapshotFileRecord)> QuerySnapshotFileRecord =
    alarmSnapshot::QuerySnapshotFileRecord;
inline std::function<decltype(alarmSnapshot::InsertSnapshotPackage)> InsertSnapshotPackage =
    alarmSnapshot::InsertSnapshotPackage;

inline std::function<decltype(redis::GetEmsparaVidInfo)> GetEmsparaVidInfo = redis::GetEmsparaVidInfo;
inline std::function<decltype(redis::GetEmsparaPidInfo)> GetEmsparaPidInfo = redis::GetEmsparaPidInfo;
inline std::function<decltype(redis::GetEmsparaDictionary)> GetEmsparaDictionary =
    redis::GetEmsparaDictionary;

}  // namespace repositories
