/*
 * Plain value types carry log and file records between JSON and C++, with no logic beyond the
 * field list that each one hands to its conversion macro. The records stand alone, except that
 * FaultRecordSubInfo holds its channel descriptions by value in two lists. Times stay as text and
 * codes are not interpreted, so parsing and meaning are left to the code that uses the records.
 */
#pragma once
// Device log and file records as the Vorra platform answers them: MQTT communication log, event/alarm log,
// alarm snapshot files, EMS log file calls and fault (wave) recordings. Member names are the JSON keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/json_fields.hpp"

namespace dto {

struct MqttLogItem {
  std::string cmdType;
  std::string cmdName;
  std::string gatewayId;
  std::optional<std::string> gatewayType;
  std::optional<std::string> gatewayStatus;
  std::optional<std::string> activeStatus;
  std::string logData;  // the message content
  std::string logTime;  // date-time text
  std::string time;

  // Each name listed here doubles as a JSON key, so a new member must be added to the list as
  // well; declaring it alone leaves it out of the conversion.
  VT_JSON_FIELDS(MqttLogItem, cmdType, cmdName, gatewayId, gatewayType, gatewayStatus, activeStatus, logData,
                 logTime, time)
};

// Repeats the members of MqttLogItem and adds more, but the two types are unrelated, so a change
// to a shared key has to be made in both. endTime may be null while startTime may not: test it
// before reading, since an unset end is not the same as an empty text.
struct EventAlarmItem {
  std::optional<std::string> id;
  std::string cmdType;
  std::string cmdName;
  std::string gatewayId;
  std::optional<std::string> gatewayType;
  std::optional<std::string> gatewayStatus;
  std::optional<std::string> activeStatus;
  std::optional<std::string> activeTime;
  std::string alarmCode;
  std::string logName;
  std::string logType;
  std::string logData;
  std::string logTime;
  std::string time;
  std::string startTime;
  std::optional<std::string> endTime;

  VT_JSON_FIELDS(EventAlarmItem, id, cmdType, cmdName, gatewayId, gatewayType, gatewayStatus, activeStatus,
                 activeTime, alarmCode, logName, logType, logData, logTime, time, startTime, endTime)
};

// endTime is plain text here but optional in EventAlarmItem, so code that serves both cannot treat
// the two alike. codeType has 32 bits, whereas EmsLogRecordInfo keeps the same key in 64; copying
// from there to here can narrow the value.
struct AlarmSnapshotInfo {
  int64_t id = 0;
  int32_t codeType = 0;
  std::string fileName;
  std::string fileUrl;
  std::string linkId;
  std::string logTime;
  std::string serialNumber;
  std::string startTime;
  std::string endTime;
  int64_t status = 0;
  std::string completeTime;

  VT_JSON_FIELDS(AlarmSnapshotInfo, id, codeType, fileName, fileUrl, linkId, logTime, serialNumber, startTime,
                 endTime, status, completeTime)
};

struct EmsLogRecordInfo {
  int64_t id = 0;
  std::string fileName;
  std::string callTime;
  std::string completeTime;
  int64_t status = 0;
  std::string fileUrl;
  std::string linkId;
  std::string logTime;
  int64_t codeType = 0;

  VT_JSON_FIELDS(EmsLogRecordInfo, id, fileName, callTime, completeTime, status, fileUrl, linkId, logTime,
                 codeType)
};

struct FaultRecordCallableInfo {
  int64_t idx = 0;
  std::string indexNumber;
  std::string failureTime;
  std::string paramVersionNumber;
  std::string triggerSourceCode;

  VT_JSON_FIELDS(FaultRecordCallableInfo, idx, indexNumber, failureTime, paramVersionNumber,
                 triggerSourceCode)
};

// An unset status must not be read as status 0, which value_or(0) would do; deviceType and
// triggerType have no such unset state and start at 0.
struct FaultRecordInfo {
  int64_t id = 0;
  int64_t deviceType = 0;
  std::optional<std::string> cellixId;
  std::string gatewayId;
  std::optional<std::string> powerlinkId;
  int64_t triggerType = 0;
  int64_t faultRecordsCount = 0;
  std::string earliestFaultTime;
  std::string latestFaultTime;
  std::string cellTime;
  std::string fileUrl;
  std::string fileName;
  std::optional<int64_t> status;
  std::optional<std::string> faultReason;

  VT_JSON_FIELDS(FaultRecordInfo, id, deviceType, cellixId, gatewayId, powerlinkId, triggerType,
                 faultRecordsCount, earliestFaultTime, latestFaultTime, cellTime, fileUrl, fileName, status,
                 faultReason)
};

struct FaultRecordChannelInfo {
  std::string code;
  std::string describe;
  int64_t index = 0;

  VT_JSON_FIELDS(FaultRecordChannelInfo, code, describe, index)
};

// Counts come in two forms: samplingCount is an unsigned integer, while snapshotCount,
// samplingPoints and both frequencies are text and need parsing before they are compared. As text,
// "1000" sorts before "200".
struct FaultRecordSubInfo {
  int64_t deviceType = 0;
  std::optional<std::string> cellixId;
  std::string gatewayId;
  std::string fileName;
  int64_t id = 0;
  int64_t faultId = 0;
  std::string eventTriggerSource;
  std::string eventTriggerSourceName;
  uint64_t samplingCount = 0;
  std::string failureTime;
  std::string snapshotCount;
  std::string samplingPoints;
  std::string maxFrequency;
  std::string currFrequency;
  std::string snapshotMeaningVal;
  std::vector<FaultRecordChannelInfo> snapshotChannel;
  std::string samplingMeaning;
  std::vector<FaultRecordChannelInfo> samplingChannel;

  VT_JSON_FIELDS(FaultRecordSubInfo, deviceType, cellixId, gatewayId, fileName, id, faultId,
                 eventTriggerSource, eventTriggerSourceName, samplingCount, failureTime, snapshotCount,
                 samplingPoints, maxFrequency, currFrequency, snapshotMeaningVal, snapshotChannel,
                 samplingMeaning, samplingChannel)
};

}  // namespace dto
