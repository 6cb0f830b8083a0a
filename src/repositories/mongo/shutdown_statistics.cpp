/*
 * Keeps one statistics document per day, found by the text of its date. A write turns an item into
 * a "$set" with upsert, and reads turn the documents from Find back into items through
 * ItemFromDocument. The single-document reads share FindStatistics, which reports an empty result
 * as the NoDocuments error, whereas the range read answers with an empty list.
 */
#include "repositories/mongo/shutdown_statistics.hpp"

#include "logger/logger.hpp"
#include "repositories/mongo/collection.hpp"

namespace mongo {

namespace {

constexpr std::string_view kStatisticsCollection = "StatisticsShutdown";

// The store's form of the site map: ids as ObjectIds.
boost::json::value SiteMapDocument(const std::optional<domain::ShutdownSiteMap>& m) {
  // An absent map is stored as null and an empty one as {}, so the two stay distinct in the store.
  if (!m) return nullptr;
  boost::json::object o;
  o.reserve(m->size());
  for (const auto& [sn, info] : *m) {
    boost::json::value id = nullptr;
    if (info.siteAnalysisId) id = info.siteAnalysisId->Extended();
    o[sn] = {{"siteAnalysisId", std::move(id)},
             {"shutdownTimeList", jsonfields::Write(info.shutdownTimeList)}};
  }
  return o;
}

Result<domain::ShutdownStatisticsItem> ItemFromDocument(const boost::json::object& doc) {
  domain::ShutdownStatisticsItem item;
  // as_string throws on a value of another type, so a "status" of 5 ends in the decode error
  // below. A missing or null "date" or "status" leaves the item's default.
  try {
    if (const auto* id = doc.if_contains("_id")) item.Id = domain::ObjectId::FromJsonValue(*id);
    if (const auto* v = doc.if_contains("date"); v != nullptr && !v->is_null()) item.Date = v->as_string();
    if (const auto* v = doc.if_contains("status"); v != nullptr && !v->is_null())
      item.Status = v->as_string();
    if (const auto* v = doc.if_contains("count")) jsonfields::Read(*v, item.Count);
  } catch (const std::exception& e) {
    return Fail(std::string("decode StatisticsShutdown: ") + e.what());
  }
  // A stored null still goes to SiteMapFromJson; only a missing key skips it.
  if (const auto* v = doc.if_contains("siteMap")) {
    auto m = domain::SiteMapFromJson(*v);
    if (!m) return std::unexpected(m.error());
    item.SiteMap = std::move(*m);
  }
  return item;
}

Result<domain::ShutdownStatisticsItem> FindStatistics(const boost::json::object& filter,
                                                      const boost::json::object& opts) {
  auto docs = Find(kStatisticsCollection, filter, opts);
  if (!docs) return std::unexpected(docs.error());
  if (docs->empty()) return std::unexpected(NoDocuments());
  return ItemFromDocument(docs->front());
}

}  // namespace

Status InsertStatisticsShutdown(const domain::ShutdownStatisticsItem& item) {
  // The index keeps concurrent producers from making two documents of one day. Its outcome does not
  // decide the write: a store that already has it, or cannot make it now, still takes the update.
  if (auto st = CreateIndex(kStatisticsCollection, {{"date", 1}}, "date_1", true); !st)
    logger::Log().Warn("StatisticsShutdown index", {logger::Err(st.error())});
  // "$set" replaces the whole "siteMap", so a site missing from the new map disappears from the
  // document.
  boost::json::object fields{{"status", item.Status},
                             {"count", jsonfields::Write(item.Count)},
                             {"siteMap", SiteMapDocument(item.SiteMap)}};
  // The date stands only in the filter: when no document matches, the upsert copies that equality
  // into the new one.
  auto res = UpdateOne(kStatisticsCollection, {{"date", item.Date}}, {{"$set", std::move(fields)}}, true);
  if (!res) return std::unexpected(res.error());
  return {};
}

Result<domain::ShutdownStatisticsItem> GetStatisticsShutdown(const std::string& day) {
  boost::json::object filter;
  if (!day.empty()) filter["date"] = day;
  // Without a sort, an empty day leaves the choice of document to the store's order.
  return FindStatistics(filter, {{"limit", 1}});
}

Result<domain::ShutdownStatisticsItem> GetLatestStatisticsShutdown() {
  // Dates compare as text, where "9" comes after "10", so the latest day is found only if the
  // parts have a fixed width, largest unit first.
  return FindStatistics({}, {{"sort", {{"date", -1}}}, {"limit", 1}});
}

Result<std::vector<domain::ShutdownStatisticsItem>> GetStatisticsShutdownByDateRange(
    const std::string& first, const std::string& last) {
  auto docs =
      Find(kStatisticsCollection, {{"date", {{"$gte", first}, {"$lte", last}}}}, {{"sort", {{"date", 1}}}});
  if (!docs) return std::unexpected(docs.error());
  std::vector<domain::ShutdownStatisticsItem> items;
  items.reserve(docs->size());
  for (const auto& d : *docs) {
    auto item = ItemFromDocument(d);
    // One document that cannot be decoded fails the whole range; no partial list is returned.
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace mongo
