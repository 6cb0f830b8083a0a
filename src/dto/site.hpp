/*
 * Holds site records as plain values that own their strings and lists, ready for conversion from
 * and to JSON. SiteModeInfo contains WorkModeInfo entries; the other records do not refer to one
 * another in code. No range, length or cross-reference is checked here, so a consumer has to do
 * that before it indexes a series or looks up a mode.
 */
#pragma once
// Site records as the Vorra platform answers them (base information, inventory, work modes, power flow,
// current alarms). Member names are the platform's JSON keys; optionals are the nullable keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/json_fields.hpp"

namespace dto {

struct SiteBaseInfo {
  std::string id;
  std::optional<std::string> name;
  std::string sarnexSn;  // the site's system serial
  int64_t activeStatus = 0;
  std::string activeTime;
  std::string country;
  std::string province;
  std::string city;
  int64_t onOffStatus = 0;
  std::string realSysHdVersion;
  int64_t runStatus = 0;
  std::string version;

  VT_JSON_FIELDS(SiteBaseInfo, id, name, sarnexSn, activeStatus, activeTime, country, province, city,
                 onOffStatus, realSysHdVersion, runStatus, version)
};

// Overlaps SiteBaseInfo without containing it: onOffStatus and runStatus exist only there, so one
// record cannot replace the other. timeZone is a float so that a fractional value such as 5.5 is
// kept; an integer would cut it to 5.
struct SiteInfo {
  std::string id;
  std::optional<std::string> name;
  std::string sarnexSn;
  int64_t activeStatus = 0;
  std::string activeTime;
  std::string localActiveTime;
  std::string country;
  std::string province;
  std::string city;
  std::string realSysHdVersion;
  std::string version;
  std::string installerName;
  std::string longitude;
  std::string latitude;
  std::string iccId;
  std::string imei;
  std::string firmUpgradeTime;
  std::string createTime;
  float timeZone = 0;
  std::string zoneInfo;
  int64_t genEn = 0;
  std::optional<std::string> remark;

  VT_JSON_FIELDS(SiteInfo, id, name, sarnexSn, activeStatus, activeTime, localActiveTime, country, province,
                 city, realSysHdVersion, version, installerName, longitude, latitude, iccId, imei,
                 firmUpgradeTime, createTime, timeZone, zoneInfo, genEn, remark)
};

// dischargeDepthSoc is the one nullable number: unset means no value was given, which differs from
// a depth of 0.
struct WorkModeInfo {
  uint64_t id = 0;
  uint64_t oldIndex = 0;
  std::string name;
  float soc = 0;
  float maxSoc = 0;
  float minSoc = 0;
  std::optional<float> dischargeDepthSoc;
  uint64_t workMode = 0;
  uint64_t energyIncentivesType = 0;
  uint64_t electricityType = 0;

  VT_JSON_FIELDS(WorkModeInfo, id, oldIndex, name, soc, maxSoc, minSoc, dischargeDepthSoc, workMode,
                 energyIncentivesType, electricityType)
};

// Nothing ensures that currendId matches an entry of list, which may also be empty, so a lookup
// must allow for no match.
struct SiteModeInfo {
  uint64_t currendId = 0;  // the platform spells the key this way
  std::vector<WorkModeInfo> list;

  VT_JSON_FIELDS(SiteModeInfo, currendId, list)
};

// Sample i is spread over element i of every series, but equal lengths are not enforced. With
// three times and two socArray values, i = 2 is valid for the first and out of range for the
// second, so bound each access by the series being read. Floats keep about seven digits: a total
// of 123456.78 is stored as 123456.78125.
struct SitePowerFlow {
  uint64_t index = 0;
  std::vector<std::string> deviceTimeArray;  // sample times; the series below run parallel to it
  std::vector<float> powerSarnexArray;
  std::vector<float> powerGenArray;
  std::vector<float> powerLoadArray;
  std::vector<float> powerSunArray;
  std::vector<float> powerUtiArray;
  std::vector<float> socArray;
  std::vector<uint64_t> runStatusArray;
  std::vector<float> kwhTotalArray;

  VT_JSON_FIELDS(SitePowerFlow, index, deviceTimeArray, powerSarnexArray, powerGenArray, powerLoadArray,
                 powerSunArray, powerUtiArray, socArray, runStatusArray, kwhTotalArray)
};

// One alarm, despite the name; several of them need a container around this type.
struct SiteAlarmList {
  uint64_t id = 0;
  std::string gatewayId;
  std::string alarmEqSn;
  std::string alarmCode;
  std::string commonAlarmCode;
  int64_t level = 0;
  std::string time;
  std::string logName;
  std::string commonLogName;
  std::string logNameEn;
  std::string commonLogNameEn;

  VT_JSON_FIELDS(SiteAlarmList, id, gatewayId, alarmEqSn, alarmCode, commonAlarmCode, level, time, logName,
                 commonLogName, logNameEn, commonLogNameEn)
};

}  // namespace dto
