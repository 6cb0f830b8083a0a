/*
 * Stores update packages, Cellix versions and update rules in three collections, and keeps one
 * option document in a fourth that lists package names by type and the versions that have a rule.
 * Creating a package or a new rule writes the record first and its list entry second, and deleting
 * removes the list entry first. With no transaction around the two steps, this order means that a
 * break between them leaves an unlisted record rather than a listed name with nothing behind it.
 */
#include "repositories/mongo/auto_update.hpp"

#include <exception>

#include <bson/bson.h>
#include <fmt/format.h>

#include "repositories/mongo/collection.hpp"

namespace mongo {

namespace {

namespace json = boost::json;

constexpr std::string_view kOptionCollection = "AutoUpdateConfigOption";
constexpr std::string_view kPackageCollection = "AutoUpdatePackages";
constexpr std::string_view kCellixCollection = "AutoUpdateCellixVersion";
constexpr std::string_view kRuleCollection = "AutoUpdateConfig";

// All option lists live in the one document with this fixed id, so every list update uses this
// filter, with or without a further condition.
json::object OptionFilter() {
  return {{"_id", domain::kAutoUpdateOptionsId}};
}

// An empty result becomes the NoDocuments error, so callers can tell a missing document from a
// failed query; DeleteAutoUpdateSpecialConfig relies on that difference.
Result<json::object> FindOne(std::string_view collection, const json::object& filter) {
  auto docs = Find(collection, filter, {{"limit", 1}});
  if (!docs) return std::unexpected(docs.error());
  if (docs->empty()) return std::unexpected(NoDocuments());
  return std::move(docs->front());
}

Error Wrap(std::string_view prefix, const Error& e) {
  return Error::Wrap(prefix, e);
}

// "insert option failed: <why>" or, when undoing the insert failed too, both texts.
Error Compensated(const Error& why, const Status& undo) {
  if (undo) return Wrap("insert option failed", why);
  return Error::WrapText("insert option failed: " + why.message + ", delete failed: " + undo.error().message,
                         why);
}

// Runs `op` once more when it lost a race to create the same document (an upsert that met a duplicate key).
template <class F>
auto RetryOnDuplicate(F op) -> decltype(op()) {
  // The operation runs at most twice, and the second result is returned whatever it is. By the
  // second run the other writer's document exists, so the upsert matches it and updates instead of
  // inserting. The callable must therefore be repeatable, which is why the callers build their
  // arguments inside the lambda or capture them unchanged.
  auto res = op();
  if (!res && res.error().Is(kDuplicateKey)) res = op();
  return res;
}

// A list the option document lacks (or holds as null) becomes [], so "$push" and "$addToSet" find an array.
Status SetMissingList(const std::string& path) {
  // Comparing a field with null matches both a missing field and a stored null. A list that
  // already holds ["a"] does not match, so it stays as it is, and matching nothing is not an error
  // here.
  json::object filter = OptionFilter();
  filter[path] = nullptr;
  auto res = UpdateOne(kOptionCollection, filter, {{"$set", {{path, json::array()}}}}, false);
  if (!res) return std::unexpected(res.error());
  return {};
}

// The option document, found or created in one find-and-modify.
Result<json::object> OptionDocument() {
  const json::object emptyPackages{{"system", json::array()},
                                   {"tovax", json::array()},
                                   {"subDevice", json::array()},
                                   {"others", json::array()}};
  // $setOnInsert takes effect only when the upsert inserts, so an existing document comes back
  // unchanged. Without returnNew, a call that has just created the document would get nothing
  // back.
  auto doc = RetryOnDuplicate([&] {
    return FindOneAndUpdate(
        kOptionCollection, OptionFilter(),
        {{"$setOnInsert", {{"packages", emptyPackages}, {"tovaxVersions", json::array()}}}},
        {.upsert = true, .returnNew = true});
  });
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) return std::unexpected(NoDocuments());
  // FerretDB 1.24 applies only the first field of $setOnInsert; the lists it left out are added here, so
  // the document holds every list as [] on both stores.
  const auto* packages = (*doc)->if_contains("packages");
  // This tests that the keys exist, not that they hold arrays; a list stored as null counts as
  // present.
  bool complete = (*doc)->contains("tovaxVersions") && packages != nullptr && packages->is_object();
  for (const char* t : {"system", "tovax", "subDevice", "others"})
    complete = complete && packages->get_object().contains(t);
  if (complete) return std::move(**doc);
  // Each update is conditional on the list being absent or null, so a name pushed by another
  // request in the meantime survives. The document in hand predates these updates, hence the
  // second read.
  for (std::string path :
       {"tovaxVersions", "packages.system", "packages.tovax", "packages.subDevice", "packages.others"})
    if (auto st = SetMissingList(path); !st) return std::unexpected(st.error());
  auto again = FindOne(kOptionCollection, OptionFilter());
  if (!again) return std::unexpected(again.error());
  return std::move(*again);
}

// SetMissingList runs even after OptionDocument succeeded, because a list stored as null passes
// the check there but would make a following $push fail.
Status EnsureOptionList(const std::string& path) {
  if (auto opt = OptionDocument(); !opt) return std::unexpected(opt.error());
  return SetMissingList(path);
}

// $push does not look for duplicates; a name is kept single by the unique _id of the package,
// which CreateAutoUpdatePackage inserts before calling this. For type "system" and name "a" the
// update is $push {"packages.system": "a"}. It alters any document it matches, so a count other
// than 1 means that the name was not listed.
Status AddPackageName(const std::string& type, const std::string& name) {
  const std::string path = "packages." + type;
  if (auto st = EnsureOptionList(path); !st) return st;
  auto res = UpdateOne(kOptionCollection, OptionFilter(), {{"$push", {{path, name}}}}, false);
  if (!res) return std::unexpected(res.error());
  if (res->modified != 1) return Fail(fmt::format("package option insert failed. fileName = {}", name));
  return {};
}

// Pulls the exact string from the list, in one update that only matches while the list holds it.
Result<int64_t> PullName(const std::string& path, const std::string& name) {
  // The result counts changed documents, not removed elements: it is 1 even if the list held the
  // name twice, since $pull removes all equal elements, and 0 if the name was not there.
  json::object filter = OptionFilter();
  filter[path] = name;
  auto res = UpdateOne(kOptionCollection, filter, {{"$pull", {{path, name}}}}, false);
  if (!res) return std::unexpected(res.error());
  return res->modified;
}

std::string NewObjectIdHex() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  // An ObjectId prints as 24 hex digits, and the last byte is for the terminating null.
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return hex;
}

}  // namespace

Result<domain::AutoUpdateConfigOption> GetAutoUpdateConfigOption() {
  auto doc = OptionDocument();
  if (!doc) return std::unexpected(doc.error());
  return FromDocument<domain::AutoUpdateConfigOption>(std::move(*doc), "AutoUpdateConfigOption");
}

Result<domain::AutoUpdatePackages> GetAutoUpdatePackages(const std::string& fileName) {
  auto doc = FindOne(kPackageCollection, {{"_id", fileName}});
  if (!doc) return std::unexpected(doc.error());
  return FromDocument<domain::AutoUpdatePackages>(std::move(*doc), "AutoUpdatePackages");
}

Status CreateAutoUpdatePackage(const std::string& packageType, const domain::AutoUpdatePackages& pkg) {
  // The type becomes part of a field path: anything but the four names must not reach the store.
  if (!domain::IsAutoUpdatePackageType(packageType))
    return std::unexpected(Wrap("insert option failed",
                                Error(fmt::format("packageType unknown. packageType = {}", packageType))));
  // The file name is the _id, so the store itself refuses a second package of that name. That
  // error returns before the list is touched, leaving the existing package and its entry alone.
  auto inserted =
      InsertOne(kPackageCollection,
                {{"_id", pkg.id}, {"title", pkg.title}, {"invVersion", jsonfields::Write(pkg.invVersion)}});
  if (!inserted) {
    if (inserted.error().Is(kDuplicateKey))
      return std::unexpected(
          Error::WrapText(fmt::format("package already exists. fileName = {}", pkg.id), inserted.error()));
    return std::unexpected(Wrap("insert failed", inserted.error()));
  }
  auto listed = AddPackageName(packageType, pkg.id);
  if (listed) return {};
  // A default-constructed Status means success, so undo holds an error only when the delete
  // failed, and Compensated then reports both texts.
  Status undo;
  if (auto del = DeleteOne(kPackageCollection, {{"_id", pkg.id}}); !del) undo = std::unexpected(del.error());
  return std::unexpected(Compensated(listed.error(), undo));
}

Status UpdateAutoUpdatePackage(const std::string& fileName, const domain::AutoUpdatePackages& pkg) {
  auto res =
      UpdateOne(kPackageCollection, {{"_id", fileName}},
                {{"$set", {{"title", pkg.title}, {"invVersion", jsonfields::Write(pkg.invVersion)}}}}, false);
  if (!res) return std::unexpected(Wrap("update failed", res.error()));
  // The test is on matched, not modified: saving the same title and versions again changes nothing
  // but is still a success.
  if (res->matched == 0) return Fail("file name not found, update rejected");
  return {};
}

Status DeleteAutoUpdatePackage(const std::string& packageType, const std::string& fileName) {
  if (!domain::IsAutoUpdatePackageType(packageType))
    return std::unexpected(Wrap("delete option failed",
                                Error(fmt::format("packageType unknown. packageType = {}", packageType))));
  auto pulled = PullName("packages." + packageType, fileName);
  if (!pulled) return std::unexpected(Wrap("delete option failed", pulled.error()));
  // A valid type under which the file is not listed ends here, so the package document is not
  // deleted on a wrong type.
  if (*pulled == 0)
    return std::unexpected(Wrap("delete option failed",
                                Error(fmt::format("package option delete failed. fileName = {}", fileName))));
  if (auto del = DeleteOne(kPackageCollection, {{"_id", fileName}}); !del)
    return std::unexpected(Wrap("delete package info failed", del.error()));
  return {};
}

Result<std::vector<domain::AutoUpdateCellixVersion>> GetAutoUpdateCellixVersion() {
  auto docs = Find(kCellixCollection, {});
  if (!docs) return std::unexpected(docs.error());
  std::vector<domain::AutoUpdateCellixVersion> out;
  out.reserve(docs->size());
  for (auto& d : *docs) {
    // One document that cannot be decoded fails the whole call instead of being left out of the
    // list. No sort is given, so the order is the store's.
    auto v = FromDocument<domain::AutoUpdateCellixVersion>(std::move(d), "AutoUpdateCellixVersion");
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

Status UpdateAutoUpdateCellixVersion(const std::string& version, const domain::AutoUpdateCellixVersion& v) {
  auto res = RetryOnDuplicate([&] {
    return UpdateOne(kCellixCollection, {{"_id", version}},
                     {{"$set", {{"name", v.name}, {"remark", v.remark}}}}, true);
  });
  if (!res) return std::unexpected(res.error());
  return {};
}

Status DeleteAutoUpdateCellixVersion(const std::string& version) {
  if (auto res = DeleteOne(kCellixCollection, {{"_id", version}}); !res) return std::unexpected(res.error());
  return {};
}

Result<domain::AutoUpdateConfig> GetAutoUpdateConfig(const std::string& tovaxVersion) {
  auto doc = FindOne(kRuleCollection, {{"_id", tovaxVersion}});
  if (!doc) return std::unexpected(doc.error());
  return FromDocument<domain::AutoUpdateConfig>(std::move(*doc), "AutoUpdateConfig");
}

Status UpdateAutoUpdateConfig(const std::string& tovaxVersion, const domain::AutoUpdateConfig& rule) {
  auto saved = RetryOnDuplicate([&] {
    return UpdateOne(kRuleCollection, {{"_id", tovaxVersion}},
                     {{"$set", {{"config", jsonfields::Write(rule.config)}}}}, true);
  });
  if (!saved) return std::unexpected(saved.error());
  // Zero means that the rule existed and only its config was replaced, so the list needs no
  // change. It is also zero when the first attempt lost the race to create the rule; listing the
  // version is then left to the request that created it.
  if (saved->upserted == 0) return {};

  Status listed = EnsureOptionList("tovaxVersions");
  if (listed) {
    // $addToSet changes nothing when the version is listed already: that is the duplicate.
    auto res = UpdateOne(kOptionCollection, OptionFilter(),
                         {{"$addToSet", {{"tovaxVersions", tovaxVersion}}}}, false);
    if (!res)
      listed = std::unexpected(res.error());
    else if (res->modified != 1)
      listed = Fail(fmt::format("tovaxVersion({}) already exists", tovaxVersion));
  }
  // An existing rule returned earlier, so the delete below only takes back a rule that this call
  // inserted.
  if (listed) return {};
  Status undo;
  if (auto del = DeleteOne(kRuleCollection, {{"_id", tovaxVersion}}); !del)
    undo = std::unexpected(del.error());
  return std::unexpected(Compensated(listed.error(), undo));
}

Status DeleteAutoUpdateConfig(const std::string& tovaxVersion) {
  auto pulled = PullName("tovaxVersions", tovaxVersion);
  if (!pulled) return std::unexpected(Wrap("delete option failed", pulled.error()));
  // With a stored list ["1.0"], deleting "2.0" pulls nothing and is refused. If the option
  // document or its list is absent, the call goes on and deletes the rule.
  if (*pulled == 0) {
    // Only a stored list that lacks the version is refused; no list at all is nothing to change.
    auto docs = Find(kOptionCollection, OptionFilter(), {{"projection", {{"tovaxVersions", 1}}}});
    if (!docs) return std::unexpected(Wrap("delete option failed", docs.error()));
    const json::value* list = docs->empty() ? nullptr : docs->front().if_contains("tovaxVersions");
    if (list != nullptr && !list->is_null())
      return std::unexpected(
          Wrap("delete option failed",
               Error(fmt::format("package option delete failed. tovaxVersion = {}", tovaxVersion))));
  }
  if (auto del = DeleteOne(kRuleCollection, {{"_id", tovaxVersion}}); !del)
    return std::unexpected(del.error());
  return {};
}

Status CreateAutoUpdateSpecialConfig(const std::string& tovaxVersion,
                                     domain::AutoUpdateSpecialTypeConfig entry) {
  // The entry is passed by value so that its id can be set here; an id supplied by the caller is
  // overwritten.
  entry.id = NewObjectIdHex();
  auto res = UpdateOne(kRuleCollection, {{"_id", tovaxVersion}},
                       {{"$push", {{"config.specialType", jsonfields::Write(entry)}}}}, false);
  if (!res) return std::unexpected(res.error());
  if (res->matched == 0)
    return Fail(fmt::format("no rule for tovaxVersion({}), special rule not stored", tovaxVersion));
  return {};
}

Status DeleteAutoUpdateSpecialConfig(const std::string& tovaxVersion, const std::string& id) {
  auto doc = FindOne(kRuleCollection, {{"_id", tovaxVersion}});
  if (!doc) {
    if (doc.error().Is(kNoDocuments)) return {};
    return std::unexpected(doc.error());
  }
  // A rule without a config object, or without a specialType array, has no entry to remove and so
  // counts as success, just like a missing rule.
  const json::value* list = nullptr;
  if (const auto* cfg = doc->if_contains("config"); cfg != nullptr && cfg->is_object())
    list = cfg->get_object().if_contains("specialType");
  if (list == nullptr || !list->is_array()) return {};
  // FerretDB's $pull compares whole elements and takes no condition, so {$pull: {specialType: {id: I}}}
  // would remove nothing there; pulling each stored element exactly as it was read is right on both it
  // and MongoDB.
  for (const json::value& e : list->get_array()) {
    const auto* o = e.if_object();
    const auto* eid = o != nullptr ? o->if_contains("id") : nullptr;
    // Entries that are not objects or lack a string id are skipped. With ids A, B, A and a request
    // for A, the first and third elements are each pulled by their full value; if those two are
    // identical, the first pull removes both and the second changes nothing, which is accepted
    // because the count is not checked.
    if (eid == nullptr || !eid->is_string() || eid->get_string() != id) continue;
    auto res =
        UpdateOne(kRuleCollection, {{"_id", tovaxVersion}}, {{"$pull", {{"config.specialType", e}}}}, false);
    if (!res) return std::unexpected(res.error());
  }
  return {};
}

}  // namespace mongo
