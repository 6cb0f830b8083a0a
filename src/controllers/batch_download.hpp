#pragma once
// The batch download endpoints of the /api group: records (list, create, description, delete) and their
// files (the ZIP of a record, the file-index tree, an archive's member tree, a single file or member).
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace controllers {

// GET /batchDownload/manage/list
::Status GetBatchDownloadList(http::Context& c);
// POST /batchDownload/manage/config
::Status CreateBatchDownload(http::Context& c);
// POST /batchDownload/manage/description/:id
::Status UpdateBatchDownloadDescription(http::Context& c);
// DELETE /batchDownload/manage/config/:id
::Status DeleteBatchDownload(http::Context& c);
// GET /batchDownload/data/:id
::Status GetBatchDownloadData(http::Context& c);
// GET /batchDownload/manage/path
::Status GetBatchDownloadPath(http::Context& c);
// GET /batchDownload/manage/fileTree
::Status GetBatchDownloadFileTree(http::Context& c);
// GET /batchDownload/manage/fileDownload
::Status GetBatchDownloadFileDownload(http::Context& c);

// `attachment; filename="name"` for a name that comes from the request: control characters dropped,
// quotes and backslashes escaped, and a filename*=UTF-8'' form added when the name is not plain ASCII.
std::string AttachmentDisposition(std::string_view name);

}  // namespace controllers
