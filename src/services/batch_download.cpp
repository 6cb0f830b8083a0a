/*
 * Records batch downloads and queues their tasks, and turns a record's JSON result into a folder
 * tree or a flat list of object names. In that JSON a site holds known members, each an object
 * name or a nested map of names, while other keys that hold objects extend the site's name. The
 * tree and the list use the same site walk and member table, so they visit sites and members in
 * the same order. Separately, a stored tar.gz is read member by member into a tree of its own.
 */
#include "services/batch_download.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "logger/logger.hpp"
#include "repositories/batch_download_facade.hpp"
#include "services/batch_download_stream.hpp"
#include "taskQueue/task_queue.hpp"
#include "utils/files/archive_stream.hpp"

namespace services {

namespace {

namespace json = boost::json;

struct Member {
  std::string_view key;   // as stored
  std::string_view name;  // as the tree shows it
};
// The order here is the order of the output, whatever order the JSON has. A key missing from this
// table is taken for a part of a site name when it holds an object, and is ignored otherwise.
constexpr std::array<Member, 8> kMembers{{{"powerFlow", "PowerFlow"},
                                          {"mqttLogs", "MqttLogs"},
                                          {"eventAlarm", "EventAlarm"},
                                          {"alarmSnapshot", "AlarmSnapshot"},
                                          {"emsLogs", "EmsLogs"},
                                          {"faultRecord", "FaultRecord"},
                                          {"updateLog", "UpdateLog"},
                                          {"settings", "Settings"}}};

bool IsMember(std::string_view key) {
  for (const auto& m : kMembers)
    if (m.key == key) return true;
  return false;
}

struct Site {
  std::string sn;
  // Points into the caller's JSON, which must stay alive and unchanged while the site is in use.
  const json::object* files;
};

// Every object on the way down becomes a site, its keys joined by dots: {"A": {"1": {"settings":
// "x"}}} gives "A" and "A.1". Member keys are not entered, or the keys of a member's map would
// turn into sites. A site without members, like "A" here, is listed too and adds nothing to either
// result.
void CollectSites(const std::string& sn, const json::object& obj, std::vector<Site>& out) {
  out.push_back({sn, &obj});
  for (const auto& kv : obj)
    if (!IsMember(kv.key()) && kv.value().is_object())
      CollectSites(sn + "." + std::string(kv.key()), kv.value().as_object(), out);
}

std::vector<Site> Sites(const json::object& data) {
  std::vector<Site> out;
  for (const auto& kv : data)
    if (kv.value().is_object()) CollectSites(std::string(kv.key()), kv.value().as_object(), out);
  return out;
}

// Wraps the file in a folder named after its key, so the key stays visible beside the object name.
domain::BatchDownloadStructNode FileNode(std::string_view key, std::string_view objectName) {
  domain::BatchDownloadStructNode leaf{std::string(objectName), true, {}};
  return {std::string(key), false, {std::move(leaf)}};
}

// The node of a map: a folder per key, an object name as its only file, a nested map as a further folder.
domain::BatchDownloadStructNode MapNode(std::string_view name, const json::object& map) {
  domain::BatchDownloadStructNode node{std::string(name), false, {}};
  for (const auto& kv : map) {
    if (const auto* s = kv.value().if_string()) {
      node.Children.push_back(FileNode(kv.key(), *s));
    } else if (const auto* o = kv.value().if_object()) {
      auto child = MapNode(kv.key(), *o);
      // A nested map that yields no file is dropped, so the tree shows no empty folders; values
      // that are neither text nor objects are skipped.
      if (!child.Children.empty()) node.Children.push_back(std::move(child));
    }
  }
  return node;
}

// Goes depth first and keeps the order of the JSON. Names that occur twice are listed twice, and
// other kinds of value add nothing.
void CollectNames(const json::value& v, std::vector<std::string>& out) {
  if (const auto* s = v.if_string()) {
    out.emplace_back(*s);
  } else if (const auto* o = v.if_object()) {
    for (const auto& kv : *o) CollectNames(kv.value(), out);
  }
}

// Walks down from the root, one component at a time, appending what is new in the order first seen.
void AddTarMember(domain::BatchDownloadTarNode& root, const files::TarMember& m) {
  // Outer slashes are cut so that they give no empty components: "/logs/a.txt" and "logs/a.txt"
  // reach the same node, and "logs/" is the folder "logs".
  std::string_view name = m.name;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = name.find('/', start);
    parts.push_back(
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  domain::BatchDownloadTarNode* node = &root;
  // Grows with each step, so a node's path is the full one from the root: for "logs/a.txt" first
  // "logs", then "logs/a.txt".
  std::string path;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) path += '/';
    path += parts[i];
    domain::BatchDownloadTarNode* next = nullptr;
    for (auto& c : node->Children)
      if (c.Name == parts[i]) {
        next = &c;
        break;
      }
    if (next == nullptr) {
      // A component with more after it must be a folder, even when the archive has no entry for
      // it; the last one is a folder only with tar's directory type '5'. A folder entry that comes
      // after its files finds the existing node and changes nothing.
      const bool dir = i + 1 < parts.size() || m.type == '5';
      node->Children.push_back({std::string(parts[i]), path, dir, {}});
      // Taken after the insertion, which may move the siblings. Going on from here is sound
      // because later steps add only below this node and leave the list that holds it alone.
      next = &node->Children.back();
    }
    node = next;
  }
}

}  // namespace

Result<domain::ObjectId> InsertBatchDownloadConfig(const domain::BatchDownloadConfigWrite& w) {
  // The record comes first because the task carries its identifier; when the insert fails, nothing
  // is queued.
  auto id = repositories::InsertBatchDownloadConfig(w);
  if (!id) return std::unexpected(id.error());
  domain::TaskBatchDownload task{id->Hex(), w.Sn, w.TimePeriod, w.Options};
  // The queue logs its own failure and the request succeeds regardless; the record is then marked "error"
  // with the reason at once, so that it does not wait as "pending" for a task that will never run.
  if (auto queued = taskQueue::EnqueueBatchDownloadTask(task); !queued) {
    const std::string reason = "the task could not be queued: " + queued.error().message;
    if (auto st = repositories::UpdateBatchDownloadResult("error", {reason}, *id); !st)
      logger::Log().Error("UpdateBatchDownloadResult failed.", {logger::Err(st.error())});
  }
  return id;
}

Result<domain::BatchDownloadPage> GetBatchDownloadList(int64_t pageNum, int64_t pageSize,
                                                       const std::optional<std::string>& sn,
                                                       const std::optional<std::string>& progress) {
  return repositories::GetBatchDownloadManageList(pageNum, pageSize, sn, progress);
}

// Builds three levels or more: site, member, then files or further folders. Sites stand side by
// side, so "A.1" is not placed under "A". Members without files and sites without members are left
// out, so a record with no results gives an empty list.
std::vector<domain::BatchDownloadStructNode> createBatchDownloadTree(const json::object& data) {
  std::vector<domain::BatchDownloadStructNode> out;
  for (const Site& site : Sites(data)) {
    domain::BatchDownloadStructNode siteNode{site.sn, false, {}};
    for (const auto& m : kMembers) {
      const json::value* v = site.files->if_contains(m.key);
      if (v == nullptr) continue;
      if (const auto* s = v->if_string()) {
        if (!s->empty()) siteNode.Children.push_back(FileNode(m.name, *s));
      } else if (const auto* o = v->if_object()) {
        auto node = MapNode(m.name, *o);
        if (!node.Children.empty()) siteNode.Children.push_back(std::move(node));
      }
    }
    if (!siteNode.Children.empty()) out.push_back(std::move(siteNode));
  }
  return out;
}

Result<std::vector<domain::BatchDownloadStructNode>> GetBatchDownloadPath(const domain::ObjectId& id) {
  auto data = repositories::GetBatchDownloadData(id);
  if (!data) return std::unexpected(data.error());
  // The tree copies every name, so it does not depend on the JSON, which is released on return.
  return createBatchDownloadTree(*data);
}

std::vector<std::string> BatchDownloadObjectNames(const json::object& data) {
  std::vector<std::string> out;
  for (const Site& site : Sites(data)) {
    for (const auto& m : kMembers) {
      const json::value* v = site.files->if_contains(m.key);
      if (v == nullptr) continue;
      // An empty name of a single-file member means "none"; inside maps every name is tried.
      if (const auto* s = v->if_string(); s != nullptr && s->empty()) continue;
      CollectNames(*v, out);
    }
  }
  return out;
}

Result<domain::BatchDownloadTarNode> GetBatchDownloadFileTree(const std::string& objectName) {
  auto src = OpenStoreObject(objectName);
  if (!src) return std::unexpected(src.error());
  // The reader takes over the source of the object's bytes, so `src` must not be read from after
  // this.
  auto tar = files::TarGzReader::Open(std::move(src->read));
  if (!tar) return std::unexpected(tar.error());
  domain::BatchDownloadTarNode root{"/", "", true, {}};
  for (;;) {
    // The outer result is an error and the inner one tells the end of the archive. An error midway
    // discards the tree built so far, so a damaged archive gives no partial listing.
    auto m = (*tar)->Next();
    if (!m) return std::unexpected(m.error());
    if (!*m) break;
    AddTarMember(root, **m);
  }
  return root;
}

}  // namespace services
