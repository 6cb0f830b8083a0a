/*
 * Keeps one document per batch download: its request data, progress, fail reasons and a nested
 * index of object names under "data". Field changes go through SetBatchUpsert, which sets only the
 * keys it is given, so writers of different keys do not overwrite each other. The path functions
 * turn their arguments into one dotted key each, and GetBatchDownloadData later hands back the
 * tree that those keys built up.
 */
#include "repositories/mongo/batch_download.hpp"

#include <exception>

#include "repositories/mongo/collection.hpp"

namespace mongo {

namespace {

boost::json::object BatchById(const domain::ObjectId& id) {
  return {{"_id", id.Extended()}};
}

Status SetBatchUpsert(const domain::ObjectId& id, boost::json::object fields) {
  auto res = UpdateOne(kBatchDownloadCollection, BatchById(id), {{"$set", std::move(fields)}}, true);
  if (!res) return std::unexpected(res.error());
  return {};
}

// One file's object name under its dotted key; the store creates the nested maps on the way.
Status SetPath(const domain::ObjectId& id, const std::string& key, const std::string& objectName) {
  // Each dot in the key opens a new map level, so the parts joined into it must not contain dots
  // themselves. Writing the same key again replaces the object name.
  return SetBatchUpsert(id, {{key, objectName}});
}

}  // namespace

Result<domain::BatchDownloadPage> GetBatchDownloadManageList(int64_t pageNum, int64_t pageSize,
                                                             const std::optional<std::string>& sn,
                                                             const std::optional<std::string>& progress) {
  // An empty result ends the call before any query, and the casts to uint64_t below rely on the
  // values accepted here.
  const auto skipped = domain::PageSkip(pageNum, pageSize);
  if (!skipped) return Fail("invalid page");
  const int64_t skip = *skipped;
  boost::json::object filter;
  if (sn) filter["sn"] = *sn;
  if (progress) filter["progress"] = *progress;
  // The projection leaves out "data", whose size grows with the number of files, so a listing does
  // not carry every index. Sorting by _id descending gives newest first because an ObjectId starts
  // with its creation time in seconds; records of the same second have no guaranteed order among
  // themselves.
  boost::json::object opts{{"projection",
                            {{"_id", 1},
                             {"sn", 1},
                             {"description", 1},
                             {"timePeriod", 1},
                             {"options", 1},
                             {"progress", 1},
                             {"failReasons", 1}}},
                           {"sort", {{"_id", -1}}},
                           {"skip", skip},
                           {"limit", pageSize}};
  auto docs = Find(kBatchDownloadCollection, filter, opts);
  if (!docs) return std::unexpected(docs.error());
  domain::BatchDownloadPage page;
  page.PageNum = static_cast<uint64_t>(pageNum);
  page.PageSize = static_cast<uint64_t>(pageSize);
  page.Data.reserve(docs->size());
  for (auto& doc : *docs) {
    // A single row that cannot be decoded fails the whole page.
    auto row = FromDocument<domain::BatchDownloadInfo>(std::move(doc), kBatchDownloadCollection);
    if (!row) return std::unexpected(row.error());
    page.Data.push_back(std::move(*row));
  }
  // FerretDB 1.24 sorts in memory after decoding every match; the total of the unfiltered list, at least,
  // costs no second pass (CountAll).
  auto total =
      filter.empty() ? CountAll(kBatchDownloadCollection) : CountDocuments(kBatchDownloadCollection, filter);
  if (!total) return std::unexpected(total.error());
  page.Total = static_cast<uint64_t>(*total);
  return page;
}

Result<domain::ObjectId> InsertBatchDownloadConfig(const domain::BatchDownloadConfigWrite& w) {
  // Storing "data" and "failReasons" empty rather than leaving them out gives a new record the
  // same shape as one that already has files or failures.
  boost::json::object doc{{"sn", jsonfields::Write(w.Sn)},
                          {"description", w.Description},
                          {"timePeriod", jsonfields::Write(w.TimePeriod)},
                          {"options", jsonfields::Write(w.Options)},
                          {"progress", domain::ProgressPending},
                          {"data", boost::json::object()},
                          {"failReasons", boost::json::array()}};
  auto hex = InsertOne(kBatchDownloadCollection, doc);
  if (!hex) return std::unexpected(hex.error());
  return domain::ObjectId::FromHex(*hex);
}

Status UpdateBatchDownloadDescription(const std::string& description, const domain::ObjectId& id) {
  return SetBatchUpsert(id, {{"description", description}});
}

Status UpdateBatchDownloadResult(const std::string& progress, const std::vector<std::string>& reasons,
                                 const domain::ObjectId& id) {
  // Both fields go into one update, so a new progress value is not stored apart from its reasons.
  // The given list replaces the stored one, and an empty vector clears it.
  return SetBatchUpsert(id, {{"progress", progress}, {"failReasons", jsonfields::Write(reasons)}});
}

Status DeleteBatchDownloadConfig(const domain::ObjectId& id) {
  auto res = DeleteOne(kBatchDownloadCollection, BatchById(id));
  if (!res) return std::unexpected(res.error());
  return {};
}

Result<boost::json::object> GetBatchDownloadData(const domain::ObjectId& id) {
  auto docs = Find(kBatchDownloadCollection, BatchById(id), {{"projection", {{"data", 1}}}, {"limit", 1}});
  if (!docs) return std::unexpected(docs.error());
  if (docs->empty()) return std::unexpected(NoDocuments());
  auto it = docs->front().find("data");
  // A "data" value that is not an object is also answered as an empty map; only a missing record
  // is an error.
  if (it == docs->front().end() || !it->value().is_object()) return boost::json::object();
  return std::move(it->value().as_object());
}

Status InsertBatchDownloadPathPowerFlow(const std::string& sn, const std::string& day,
                                        const std::string& objectName, const domain::ObjectId& id) {
  // For site S1 and day D1 the key is "data.S1.powerFlow.D1".
  return SetPath(id, "data." + sn + ".powerFlow." + day, objectName);
}

Status InsertBatchDownloadPathMqttLogs(const std::string& sn, const std::string& commandType,
                                       const std::string& day, const std::string& objectName,
                                       const domain::ObjectId& id) {
  // The command type sits above the day here, as in "data.S1.mqttLogs.C1.D1", while the EMS logs
  // put the day above the log type. Code that walks the index has to nest accordingly.
  return SetPath(id, "data." + sn + ".mqttLogs." + commandType + "." + day, objectName);
}

Status InsertBatchDownloadPathEventAlarm(const std::string& sn, const std::string& day,
                                         const std::string& objectName, const domain::ObjectId& id) {
  return SetPath(id, "data." + sn + ".eventAlarm." + day, objectName);
}

Status InsertBatchDownloadPathAlarmSnapshot(const std::string& sn, const std::string& day,
                                            const std::string& objectName, const domain::ObjectId& id) {
  return SetPath(id, "data." + sn + ".alarmSnapshot." + day, objectName);
}

Status InsertBatchDownloadPathEmsLogs(const std::string& sn, const std::string& day,
                                      const std::string& logType, const std::string& objectName,
                                      const domain::ObjectId& id) {
  return SetPath(id, "data." + sn + ".emsLogs." + day + "." + logType, objectName);
}

Status InsertBatchDownloadPathFaultRecord(const std::string& gatewayId, const std::string& fileName,
                                          const std::string& objectName, const domain::ObjectId& id) {
  // The first level is the gateway id, not a site's sn. A file name given as "r1.xls" would be
  // split into a map "r1" with a key "xls", which is why the suffix has to be off already.
  return SetPath(id, "data." + gatewayId + ".faultRecord." + fileName, objectName);
}

Status InsertBatchDownloadPathUpdateLog(const std::string& sn, const std::string& objectName,
                                        const domain::ObjectId& id) {
  // There is no day or type level: "updateLog" holds the object name itself, where the other
  // members hold maps.
  return SetPath(id, "data." + sn + ".updateLog", objectName);
}

}  // namespace mongo
