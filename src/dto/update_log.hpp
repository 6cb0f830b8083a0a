/*
 * Models update orders and their results as nested value types, from an order down to single
 * component versions. SystemUpdateDetailInfo gathers two separate trees, ibgVersionNew and
 * sonNewDevices, while MirelUpdateRecordInfo has its own flat list of details. Element types are
 * declared before the records that hold them, and that order has to stay.
 */
#pragma once
// Firmware update history records as the Vorra platform answers them: system update orders, their
// per-site details, and the Mirel hub's update orders. Member names are the JSON keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/json_fields.hpp"

namespace dto {

// Nothing here makes successNum and failuresNum add up to upgradeNum, so do not derive one from
// the other two without allowing for a difference, or for a negative result.
struct SystemUpdateRecordInfo {
  int64_t id = 0;
  std::string orderNo;
  std::string name;
  std::string upgradeType;
  std::string upgradeTime;
  int64_t upgradeNum = 0;
  int64_t result = 0;
  int64_t status = 0;
  int64_t successNum = 0;
  int64_t failuresNum = 0;
  std::string turnoverTime;
  std::string orderUpgradeTypeName;

  VT_JSON_FIELDS(SystemUpdateRecordInfo, id, orderNo, name, upgradeType, upgradeTime, upgradeNum, result,
                 status, successNum, failuresNum, turnoverTime, orderUpgradeTypeName)
};

struct IbgVersionChild {
  std::string type;
  std::string oldVersion;
  std::string version;

  VT_JSON_FIELDS(IbgVersionChild, type, oldVersion, version)
};

// Test children for presence, not for size. Unset, the element gives one version row from its own
// fields; with two children it gives two rows, and with an empty list none.
struct IbgVersionNew {
  std::string type;
  std::string oldVersion;
  std::string version;
  // Absent (or null) and empty are different: an element that carries a list, even an empty one, stands
  // for its children only.
  std::optional<std::vector<IbgVersionChild>> children;

  VT_JSON_FIELDS(IbgVersionNew, type, oldVersion, version, children)
};

// version comes before oldVersion, the reverse of IbgVersionChild. Both are strings, so filling
// the members by position in the wrong order compiles and silently swaps them.
struct SonDeviceThird {
  std::string subType;
  std::string version;
  std::string oldVersion;

  VT_JSON_FIELDS(SonDeviceThird, subType, version, oldVersion)
};

// The lower-case "l" in thirdlist, and in secondlist below, differs from firstList; since the
// names are the keys, making them uniform would break the match with the JSON.
struct SonDeviceSecond {
  std::string type;
  std::vector<SonDeviceThird> thirdlist;

  VT_JSON_FIELDS(SonDeviceSecond, type, thirdlist)
};

struct SonDeviceFirst {
  std::string bigType;
  std::string deviceSn;
  std::vector<SonDeviceSecond> secondlist;

  VT_JSON_FIELDS(SonDeviceFirst, bigType, deviceSn, secondlist)
};

// Root of a four-level tree: firstList, secondlist, thirdlist. Versions sit only at the lowest
// level, so a device whose inner lists are empty yields no version at all.
struct SonNewDevice {
  std::string cellixSn;
  std::vector<SonDeviceFirst> firstList;

  VT_JSON_FIELDS(SonNewDevice, cellixSn, firstList)
};

struct SystemUpdateDetailInfo {
  int64_t id = 0;
  std::string orderNo;
  std::string gatewayId;
  std::string gatewayName;
  int64_t gatewayStatus = 0;
  int64_t activeStatus = 0;
  int64_t result = 0;
  std::string upgradeTime;
  std::string turnoverTime;
  std::string ibgVersion;
  std::vector<IbgVersionNew> ibgVersionNew;
  int64_t errCode = 0;
  std::string errMsg;
  int64_t downloadAfterStatus = 0;
  std::string coverOrderNo;
  int64_t sysHdVersion = 0;
  std::string realSysHdVersion;
  int64_t emsDeviceVer = 0;
  int64_t oldEmsDeviceVer = 0;
  std::vector<SonNewDevice> sonNewDevices;

  VT_JSON_FIELDS(SystemUpdateDetailInfo, id, orderNo, gatewayId, gatewayName, gatewayStatus, activeStatus,
                 result, upgradeTime, turnoverTime, ibgVersion, ibgVersionNew, errCode, errMsg,
                 downloadAfterStatus, coverOrderNo, sysHdVersion, realSysHdVersion, emsDeviceVer,
                 oldEmsDeviceVer, sonNewDevices)
};

// upgradeResult is text here but a number in MirelUpdateRecordInfo, so the two cannot be compared
// directly.
struct MirelUpdateDetail {
  std::string upgradeFileName;
  std::string upgradeFileOrder;
  std::string upgradeResult;
  std::string upgradeResultDesc;
  std::string oldVersion;
  std::string newVersion;

  VT_JSON_FIELDS(MirelUpdateDetail, upgradeFileName, upgradeFileOrder, upgradeResult, upgradeResultDesc,
                 oldVersion, newVersion)
};

// endTime is an integer, unlike the text times of the system update records; its unit is not fixed
// here, and 0 is also its starting value.
struct MirelUpdateRecordInfo {
  std::string mirelSn;
  std::string orderNo;
  std::string gatewayId;
  int64_t endTime = 0;
  int64_t upgradeResult = 0;
  std::vector<MirelUpdateDetail> detailList;

  VT_JSON_FIELDS(MirelUpdateRecordInfo, mirelSn, orderNo, gatewayId, endTime, upgradeResult, detailList)
};

}  // namespace dto
