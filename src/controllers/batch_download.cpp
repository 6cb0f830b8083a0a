#include "controllers/batch_download.hpp"

#include <boost/json.hpp>

#include "controllers/params.hpp"
#include "controllers/response.hpp"
#include "domain/batch_download.hpp"
#include "logger/logger.hpp"
#include "repositories/batch_download_facade.hpp"
#include "services/batch_download.hpp"
#include "services/batch_download_stream.hpp"
#include "utils/files/fs_util.hpp"
#include "utils/mimetype/mimetype.hpp"

namespace controllers {

namespace {

namespace json = boost::json;

constexpr std::string_view kPathFailed = "Path query failed.";
constexpr std::string_view kTreeFailed = "File tree query failed.";
constexpr std::string_view kFileFailed = "File read failed.";

// Logs at Warn level and answers the envelope's Fail or Error with the same text.
::Status FailLogged(http::Context& c, std::string_view text, const ::Error& err) {
  logger::Log().Warn(text, {logger::Err(err)});
  return Fail(c, text);
}
::Status ErrorLogged(http::Context& c, std::string_view text, const ::Error& err) {
  logger::Log().Warn(text, {logger::Err(err)});
  return Error(c, text);
}

std::optional<domain::ObjectId> ReadId(std::string_view text, ::Error& err) {
  auto id = domain::ObjectId::FromHex(text);
  if (!id) {
    err = id.error();
    return std::nullopt;
  }
  return *id;
}

std::optional<std::string> NonEmptyQuery(const http::Context& c, std::string_view name) {
  std::string v = c.Query(name);
  if (v.empty()) return std::nullopt;
  return v;
}

// A streamed body that reports its end the way the other streamed answers do; `failText`, when given, is
// logged for a failure that the source has not logged itself.
http::BodyReader Streamed(std::function<Result<std::size_t>(std::span<char>)> read,
                          std::string_view failText = {}) {
  return [read = std::move(read), failText](char* buf, size_t cap) -> Result<size_t> {
    auto n = read(std::span<char>(buf, cap));
    if (!n) {
      if (!failText.empty()) logger::Log().Warn(failText, {logger::Err(n.error())});
    } else if (*n == 0) {
      services::PrintLine("SetBodyStreamWriter complete.");
    }
    return n;
  };
}

}  // namespace

std::string AttachmentDisposition(std::string_view name) {
  std::string quoted;
  bool ascii = true;
  for (char ch : name) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) continue;
    if (u >= 0x80) ascii = false;
    if (ch == '"' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  std::string out = "attachment; filename=\"" + quoted + "\"";
  if (!ascii) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "; filename*=UTF-8''";
    for (char ch : name) {
      const auto u = static_cast<unsigned char>(ch);
      if (u < 0x20 || u == 0x7f) continue;
      if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
          std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos) {
        out += ch;
      } else {
        out += '%';
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
      }
    }
  }
  return out;
}

::Status GetBatchDownloadList(http::Context& c) {
  auto page = ReadPageQuery(c);
  if (!page) return Fail(c, kInvalidPara);
  auto res = services::GetBatchDownloadList(page->pageNum, page->pageSize, NonEmptyQuery(c, "sn"),
                                            NonEmptyQuery(c, "progress"));
  if (!res) return ErrorLogged(c, kReadFailed, res.error());
  return Success(c, domain::ToJson(*res));
}

::Status CreateBatchDownload(http::Context& c) {
  auto body = ReadBody<domain::BatchDownloadConfigWrite>(c);
  if (!body) return FailLogged(c, kInvalidBody, ::Error("cannot decode the body as a batch download"));
  if (auto id = services::InsertBatchDownloadConfig(*body); !id)
    return ErrorLogged(c, kWriteFailed, id.error());
  return Success(c, domain::ToJson(*body));
}

::Status UpdateBatchDownloadDescription(http::Context& c) {
  boost::system::error_code ec;
  json::value v = json::parse(c.Body(), ec);
  if (ec || !v.is_string())
    return FailLogged(c, kInvalidBody, ::Error(ec ? ec.message() : "the body is not a JSON string"));
  ::Error err;
  auto id = ReadId(c.Params("id"), err);
  if (!id) return FailLogged(c, kInvalidId, err);
  std::string description(v.get_string());
  if (auto st = repositories::UpdateBatchDownloadDescription(description, *id); !st)
    return ErrorLogged(c, kWriteFailed, st.error());
  return Success(c, json::value(description));
}

::Status DeleteBatchDownload(http::Context& c) {
  ::Error err;
  auto id = ReadId(c.Params("id"), err);
  if (!id) return FailLogged(c, kInvalidId, err);
  if (auto st = repositories::DeleteBatchDownloadConfig(*id); !st)
    return ErrorLogged(c, kDeleteFailed, st.error());
  c.Status(204);
  return {};
}

::Status GetBatchDownloadData(http::Context& c) {
  const std::string idText = c.Params("id");
  ::Error err;
  auto id = ReadId(idText, err);
  if (!id) return FailLogged(c, kInvalidId, err);
  // The record is read before the status goes out, so an unknown id or a store failure is answered as
  // such instead of as an empty archive.
  auto zip = services::GetBatchDownloadData(*id);
  if (!zip) return ErrorLogged(c, kReadFailed, zip.error());
  c.Set("Content-Type", "application/zip");
  c.Set("Content-Disposition", AttachmentDisposition("BatchDownload_" + idText + ".zip"));
  std::shared_ptr<services::BatchDownloadZip> held = std::move(*zip);
  return c.SendStream(Streamed([held](std::span<char> buf) { return held->Read(buf); }));
}

::Status GetBatchDownloadPath(http::Context& c) {
  ::Error err;
  auto id = ReadId(c.Query("id"), err);
  if (!id) return FailLogged(c, kInvalidId, err);
  auto tree = services::GetBatchDownloadPath(*id);
  if (!tree) return ErrorLogged(c, kPathFailed, tree.error());
  json::array out;
  out.reserve(tree->size());
  for (const auto& node : *tree) out.push_back(domain::ToJson(node));
  return Success(c, out);
}

::Status GetBatchDownloadFileTree(http::Context& c) {
  auto tree = services::GetBatchDownloadFileTree(c.Query("file"));
  if (!tree) return ErrorLogged(c, kTreeFailed, tree.error());
  return Success(c, domain::ToJson(*tree));
}

::Status GetBatchDownloadFileDownload(http::Context& c) {
  const std::string file = c.Query("file");
  const std::string inner = c.Query("inner");
  if (!inner.empty() && !file.ends_with(".tar.gz")) return Error(c, "File path suffix not is \".tar.gz\".");
  const std::string name = files::detail::baseName(inner.empty() ? file : inner);
  if (name == ".") return Error(c, "File path is empty.");
  if (name == "/") return Error(c, "File path consists entirely of slashes.");
  // The object (and the member) is found before the status goes out, so a missing one is answered as an
  // error instead of as an empty file.
  auto src = services::GetBatchDownloadFileDownload(file, inner);
  if (!src) return ErrorLogged(c, kFileFailed, src.error());
  c.Set("Content-Type", mimetype::GetContentType(name));
  c.Set("Content-Disposition", AttachmentDisposition(name));
  std::optional<uint64_t> length;
  if (src->size >= 0) length = static_cast<uint64_t>(src->size);
  return c.SendStream(Streamed(std::move(src->read), kFileFailed), length);
}

}  // namespace controllers
