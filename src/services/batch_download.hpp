#pragma once
// Batch downloads: creating records (and their tasks), and reading a record's file index as a tree, as the
// ordered list of files a ZIP holds, and an archive's members as a tree.
//
// The file index is read generically, as the store nests it: every dot of a dotted key made a level, so a
// serial, command type or file name holding a dot shows up as a further map. A site map may therefore
// hold, beside its members, maps that continue its serial ("SN.1" is stored as SN -> 1 -> members); those
// are read as sites of their own. Values of any other shape are skipped.
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "domain/batch_download.hpp"
#include "domain/error.hpp"
#include "domain/object_id.hpp"

namespace services {

// Stores the record and enqueues its task; a failed enqueue is only logged (the record stays "pending").
Result<domain::ObjectId> InsertBatchDownloadConfig(const domain::BatchDownloadConfigWrite& w);

Result<domain::BatchDownloadPage> GetBatchDownloadList(int64_t pageNum, int64_t pageSize,
                                                       const std::optional<std::string>& sn,
                                                       const std::optional<std::string>& progress);

// One node per site with files, members in their fixed order; an empty list when no site has a file.
std::vector<domain::BatchDownloadStructNode> createBatchDownloadTree(const boost::json::object& data);
Result<std::vector<domain::BatchDownloadStructNode>> GetBatchDownloadPath(const domain::ObjectId& id);

// The object names of every file of the index, site by site, members in their fixed order.
std::vector<std::string> BatchDownloadObjectNames(const boost::json::object& data);

// The member tree of a stored ".tar.gz" object, read in one pass (member data skipped).
Result<domain::BatchDownloadTarNode> GetBatchDownloadFileTree(const std::string& objectName);

}  // namespace services
