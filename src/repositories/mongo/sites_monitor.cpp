/*
 * Stores and reads monitor configurations as MongoDB documents, keyed by name. Reads go through
 * Find and then Decode, which turns each JSON document into the domain struct. Writes go through
 * SetMonitorUpsert, so inserting, replacing and changing only the page part differ just in the
 * filter and the fields they hand over. Errors from the store or the decoder are returned to the
 * caller unchanged.
 */
#include "repositories/mongo/sites_monitor.hpp"

#include <exception>

#include "repositories/mongo/collection.hpp"

namespace mongo {

namespace {

constexpr std::string_view kSitesMonitorCollection = "SiteMonitorConfig";

Result<domain::SitesMonitorConfig> Decode(const boost::json::object& doc) {
  return jsonfields::FromValue<domain::SitesMonitorConfig>(boost::json::value(doc),
                                                           "decode SitesMonitorConfig");
}

// One document that fails to decode fails the whole call; a partial list is never returned.
Result<std::vector<domain::SitesMonitorConfig>> DecodeAll(const std::vector<boost::json::object>& docs) {
  std::vector<domain::SitesMonitorConfig> out;
  out.reserve(docs.size());
  for (const auto& d : docs) {
    auto c = Decode(d);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// Upsert of `filter`'s document with "$set" of `fields`.
Status SetMonitorUpsert(const boost::json::object& filter, boost::json::object fields) {
  // The final true asks for an upsert. When nothing matches, MongoDB copies the filter's equality
  // field into the new document, which is how a page-only write still gets its name. Fields absent
  // from "$set" keep their stored values.
  auto res = UpdateOne(kSitesMonitorCollection, filter, {{"$set", std::move(fields)}}, true);
  if (!res) return std::unexpected(res.error());
  return {};
}

}  // namespace

Result<std::optional<std::vector<domain::SitesMonitorConfig>>> GetSiteMonitorConfig() {
  auto docs = Find(kSitesMonitorCollection, {});
  if (!docs) return std::unexpected(docs.error());
  if (docs->empty()) return std::nullopt;
  return DecodeAll(*docs);
}

Result<std::optional<std::vector<std::string>>> GetSiteMonitorNameList() {
  // With this projection Decode sees objects holding at most the name, so decoding must not depend
  // on any other field.
  auto docs = Find(kSitesMonitorCollection, {}, {{"projection", {{"name", 1}, {"_id", 0}}}});
  if (!docs) return std::unexpected(docs.error());
  if (docs->empty()) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(docs->size());
  for (const auto& d : *docs) {
    auto c = Decode(d);
    if (!c) return std::unexpected(c.error());
    names.push_back(std::move(c->name));
  }
  return names;
}

Result<std::vector<domain::SitesMonitorConfig>> GetOneSiteMonitorConfig(const std::string& name) {
  auto docs = Find(kSitesMonitorCollection, {{"name", name}});
  if (!docs) return std::unexpected(docs.error());
  return DecodeAll(*docs);
}

Status InsertSiteMonitorConfig(const domain::SitesMonitorConfig& config) {
  return SetMonitorUpsert({{"name", config.name}}, ToJson(config));
}

Status UpdateSiteMonitorConfig(const std::string& name, const domain::SitesMonitorConfig& config) {
  // The filter uses the old name and "$set" carries the new one: with name "a" and config.name
  // "b", the document found as "a" ends up as "b".
  return SetMonitorUpsert({{"name", name}}, ToJson(config));
}

Status UpdateSiteMonitorPageConfig(const std::string& name, const domain::MonitorPageConfig& page) {
  return SetMonitorUpsert({{"name", name}}, {{"pageConfig", jsonfields::Write(page)}});
}

Status DeleteSiteMonitorConfig(const std::string& name) {
  auto res = DeleteOne(kSitesMonitorCollection, {{"name", name}});
  if (!res) return std::unexpected(res.error());
  return {};
}

}  // namespace mongo
