#pragma once
// Batch download records: the request as written by a client, the row of the list and its page, and the
// nodes of the file-index and archive member trees.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/json_fields.hpp"
#include "domain/object_id.hpp"
#include "domain/progress.hpp"
#include "domain/task_batch_download.hpp"

namespace domain {

// The body of create, echoed in its answer. The owner is accepted and echoed but never stored.
struct BatchDownloadConfigWrite {
  std::vector<std::string> Sn;
  std::string Description;
  std::vector<std::string> TimePeriod;
  BatchDownloadOptions Options;
  std::optional<std::vector<std::string>> Owner;

  static constexpr auto JsonFields() {
    using S = BatchDownloadConfigWrite;
    using jsonfields::F;
    return std::tuple{F("sn", &S::Sn), F("description", &S::Description), F("timePeriod", &S::TimePeriod),
                      F("Options", &S::Options), F("owner", &S::Owner)};
  }
};

// The answer's form: "owner" only when the body had one.
inline boost::json::object ToJson(const BatchDownloadConfigWrite& w) {
  boost::json::object o = jsonfields::Write(w).as_object();
  if (!w.Owner) o.erase("owner");
  return o;
}

// One row of the list, read from a stored document. A document made by an upserting update may lack any
// field but "_id": missing lists stay absent (null in the answer), missing texts stay empty.
struct BatchDownloadInfo {
  ObjectId Id;
  std::optional<std::vector<std::string>> Sn;
  std::string Description;
  std::optional<std::vector<std::string>> TimePeriod;
  BatchDownloadOptions Options;
  std::string Progress;
  std::optional<std::vector<std::string>> FailReasons;

  static constexpr auto JsonFields() {
    using S = BatchDownloadInfo;
    using jsonfields::F;
    return std::tuple{F("id", &S::Id),
                      F("sn", &S::Sn),
                      F("description", &S::Description),
                      F("timePeriod", &S::TimePeriod),
                      F("options", &S::Options),
                      F("progress", &S::Progress),
                      F("failReasons", &S::FailReasons)};
  }
};

struct BatchDownloadPage {
  std::vector<BatchDownloadInfo> Data;
  uint64_t PageSize = 0;
  uint64_t PageNum = 0;
  uint64_t Total = 0;
};

// {"data": rows or null when the page is empty, "pageSize", "pageNum", "total"}.
inline boost::json::object ToJson(const BatchDownloadPage& p) {
  boost::json::value rows = nullptr;
  if (!p.Data.empty()) rows = jsonfields::Write(p.Data);
  return {{"data", std::move(rows)}, {"pageSize", p.PageSize}, {"pageNum", p.PageNum}, {"total", p.Total}};
}

// A node of the file-index tree: folders have children, file leaves have "children": null.
struct BatchDownloadStructNode {
  std::string Name;
  bool IsFile = false;
  std::vector<BatchDownloadStructNode> Children;
};

inline boost::json::value ToJson(const BatchDownloadStructNode& n) {
  boost::json::value children = nullptr;
  if (!n.Children.empty()) {
    boost::json::array arr;
    arr.reserve(n.Children.size());
    for (const auto& c : n.Children) arr.push_back(ToJson(c));
    children = std::move(arr);
  }
  return boost::json::object{{"name", n.Name}, {"isFile", n.IsFile}, {"children", std::move(children)}};
}

// A node of an archive's member tree; "children" is left out when there are none.
struct BatchDownloadTarNode {
  std::string Name;
  std::string Path;
  bool IsDir = false;
  std::vector<BatchDownloadTarNode> Children;
};

inline boost::json::value ToJson(const BatchDownloadTarNode& n) {
  boost::json::object o{{"name", n.Name}, {"path", n.Path}, {"isDir", n.IsDir}};
  if (!n.Children.empty()) {
    boost::json::array arr;
    arr.reserve(n.Children.size());
    for (const auto& c : n.Children) arr.push_back(ToJson(c));
    o["children"] = std::move(arr);
  }
  return o;
}

}  // namespace domain
