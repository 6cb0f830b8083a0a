#include "repositories/mongo/site_analysis.hpp"

#include "repositories/mongo/collection.hpp"

namespace mongo {

namespace {

constexpr std::string_view kSiteAnalysisCollection = "SiteAnalysisConfig";

// The stored "options" is the records' "Options".
template <class T>
Result<T> Decode(boost::json::object doc) {
  domain::RenameKey(doc, "options", "Options");
  return FromDocument<T>(std::move(doc), kSiteAnalysisCollection);
}

boost::json::object AnalysisById(const domain::ObjectId& id) {
  return {{"_id", id.Extended()}};
}

Status SetAnalysisUpsert(const domain::ObjectId& id, boost::json::object fields) {
  auto res = UpdateOne(kSiteAnalysisCollection, AnalysisById(id), {{"$set", std::move(fields)}}, true);
  if (!res) return std::unexpected(res.error());
  return {};
}

boost::json::object FilterOf(const domain::SiteAnalysisListFilter& f) {
  boost::json::object filter;
  if (!f.Sn.empty()) filter["sn"] = f.Sn;
  if (f.TimePeriod) {
    filter["timePeriod.0"] = {{"$gte", f.TimePeriod->first}};
    filter["timePeriod.1"] = {{"$lte", f.TimePeriod->second}};
  }
  if (!f.Progress.empty()) filter["progress"] = f.Progress;
  if (!f.Trigger.empty()) filter["trigger"] = f.Trigger;
  return filter;
}

const boost::json::object& ListProjection() {
  static const boost::json::object projection{{"_id", 1},        {"sn", 1},   {"description", 1},
                                              {"timePeriod", 1}, {"item", 1}, {"progress", 1},
                                              {"trigger", 1}};
  return projection;
}

// The list's order. FerretDB's PostgreSQL handler returns documents in table order, which an update
// changes, so the order is made explicit: "_id", whose ObjectIds grow with the time they were made, as
// the SQLite handler and MongoDB returned them unsorted. MongoDB reads it from the "_id" index; FerretDB
// sorts the matching documents in memory.
const boost::json::object& ListSort() {
  static const boost::json::object sort{{"_id", 1}};
  return sort;
}

template <class T>
boost::json::value ListOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  return jsonfields::Write(items);
}

}  // namespace

Result<domain::ResPage<domain::SiteAnalysisInfo>> GetSiteAnalysisManageList(
    int64_t pageNum, int64_t pageSize, const domain::SiteAnalysisListFilter& filter) {
  const auto skipped = domain::PageSkip(pageNum, pageSize);
  if (!skipped) return Fail("invalid page: pageNum and pageSize must be positive and their product must fit");
  const int64_t skip = *skipped;
  const boost::json::object query = FilterOf(filter);
  auto docs =
      Find(kSiteAnalysisCollection, query,
           {{"projection", ListProjection()}, {"sort", ListSort()}, {"skip", skip}, {"limit", pageSize}});
  if (!docs) return std::unexpected(docs.error());
  domain::ResPage<domain::SiteAnalysisInfo> page;
  page.data.reserve(docs->size());
  for (auto& d : *docs) {
    auto row = Decode<domain::SiteAnalysisInfo>(std::move(d));
    if (!row) return std::unexpected(row.error());
    page.data.push_back(std::move(*row));
  }
  auto total =
      query.empty() ? CountAll(kSiteAnalysisCollection) : CountDocuments(kSiteAnalysisCollection, query);
  if (!total) return std::unexpected(total.error());
  page.pageNum = static_cast<uint64_t>(pageNum);
  page.pageSize = static_cast<uint64_t>(pageSize);
  page.total = static_cast<uint64_t>(*total);
  return page;
}

Result<std::optional<domain::SiteAnalysisInfo>> FindAutoSiteAnalysis(const std::string& sn,
                                                                     const std::string& day) {
  domain::SiteAnalysisListFilter f;
  f.Sn = sn;
  f.TimePeriod = std::pair{day, day};
  f.Trigger = domain::TriggerAuto;
  // "sn" and "trigger" are equalities on top-level strings: FerretDB's PostgreSQL handler selects by them
  // in SQL and decodes only that site's automatic analyses; MongoDB reads them from sn_1_trigger_1. No
  // total is counted.
  auto docs = Find(kSiteAnalysisCollection, FilterOf(f),
                   {{"projection", ListProjection()}, {"sort", ListSort()}, {"limit", 1}});
  if (!docs) return std::unexpected(docs.error());
  if (docs->empty()) return std::optional<domain::SiteAnalysisInfo>();
  auto row = Decode<domain::SiteAnalysisInfo>(std::move(docs->front()));
  if (!row) return std::unexpected(row.error());
  return std::optional<domain::SiteAnalysisInfo>(std::move(*row));
}

Result<domain::SiteAnalysisConfig> GetSiteAnalysisConfig(const domain::ObjectId& id) {
  auto docs = Find(kSiteAnalysisCollection, AnalysisById(id), {{"limit", 1}});
  if (!docs) return std::unexpected(docs.error());
  if (docs->empty()) return std::unexpected(NoDocuments());
  return Decode<domain::SiteAnalysisConfig>(std::move(docs->front()));
}

Result<domain::ObjectId> InsertSiteAnalysisConfig(bool autoTrigger,
                                                  const domain::SiteAnalysisConfigWrite& w) {
  domain::SiteAnalysisConfig c;
  c.Id = w.Id.value_or(domain::ObjectId{});
  c.Sn = w.Sn;
  c.Description = w.Description;
  c.TimePeriod = w.TimePeriod;
  c.Options = w.Options;
  c.Item = domain::ItemsOf(w.Options);
  c.Progress = domain::ProgressPending;
  c.Trigger = autoTrigger ? domain::TriggerAuto : domain::TriggerManual;
  c.User = w.User;
  auto hex = InsertOne(kSiteAnalysisCollection, domain::ToDocument(c));
  if (!hex) return std::unexpected(hex.error());
  return domain::ObjectId::FromHex(*hex);
}

Status UpdateSiteAnalysisConfig(const domain::ObjectId& id, const domain::SiteAnalysisConfigWrite& w) {
  // A body id other than the record's would change "_id", which MongoDB refuses; refusing it here gives
  // that answer on every store of the wire protocol. An equal id needs no "$set": the filter holds it, and
  // an upsert creates the document with it.
  if (w.Id && *w.Id != id)
    return Fail("Performing an update on the path '_id' would modify the immutable field '_id'");
  boost::json::object fields;
  fields["sn"] = w.Sn;
  fields["description"] = w.Description;
  fields["timePeriod"] = jsonfields::Write(w.TimePeriod);
  fields["options"] = jsonfields::Write(w.Options);
  fields["user"] = w.User;
  fields["item"] = jsonfields::Write(domain::ItemsOf(w.Options));
  fields["progress"] = domain::ProgressPending;
  fields["data"] = {{"timeline", nullptr}, {"runtime", nullptr}};
  return SetAnalysisUpsert(id, std::move(fields));
}

Status UpdateSiteAnalysisDescription(const std::string& description, const domain::ObjectId& id) {
  return SetAnalysisUpsert(id, {{"description", description}});
}

Status UpdateSiteAnalysisResult(std::string_view progress, const domain::ObjectId& id) {
  return SetAnalysisUpsert(id, {{"progress", progress}});
}

Status DeleteSiteAnalysisConfig(const domain::ObjectId& id) {
  auto res = DeleteOne(kSiteAnalysisCollection, AnalysisById(id));
  if (!res) return std::unexpected(res.error());
  return {};
}

Status InsertSiteAnalysisTimeline(const std::vector<domain::TimelineItem>& items,
                                  const domain::ObjectId& id) {
  return SetAnalysisUpsert(id, {{"data.timeline", ListOrNull(items)}});
}

Status InsertSiteAnalysisRuntime(const std::vector<domain::RuntimeItem>& items, const domain::ObjectId& id) {
  return SetAnalysisUpsert(id, {{"data.runtime", ListOrNull(items)}});
}

}  // namespace mongo
