/*
 * Handles batch download records and their files. The handlers check the id or body first, call
 * the service or repository next, and turn a failure into an answer that is also logged at Warn.
 * The two handlers that send file data open their source before any header is set and then pass it
 * to Streamed, which the HTTP layer calls for one buffer at a time. Both name the file through
 * AttachmentDisposition.
 */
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

// Failures here are logged at Warn with the answer's own text.
Failure Warned(std::string_view text, unsigned status = 500) {
  return {.answer = text, .log = text, .level = logger::Level::Warn, .status = status};
}

// An empty parameter counts as an absent one, so "?sn=" reaches the service as no filter value
// instead of as a filter on the empty string.
std::optional<std::string> NonEmptyQuery(const http::Context& c, std::string_view name) {
  std::string v = c.Query(name);
  if (v.empty()) return std::nullopt;
  return v;
}

// A streamed body that reports its end the way the other streamed answers do; `failText`, when given, is
// logged for a failure that the source has not logged itself.
http::BodyReader Streamed(std::function<Result<std::size_t>(std::span<char>)> read,
                          std::string_view failText = {}) {
  // The reader owns `read` but holds `failText` only as a view, so the text must outlive the
  // stream; the constant kFileFailed does.
  return [read = std::move(read), failText](char* buf, size_t cap) -> Result<size_t> {
    auto n = read(std::span<char>(buf, cap));
    if (!n) {
      if (!failText.empty()) logger::Log().Warn(failText, {logger::Err(n.error())});
    } else if (*n == 0) {
      // Zero bytes without an error marks the end of the stream, so this line is printed for a
      // complete read and not for a broken one.
      logger::Stdout().Println("SetBodyStreamWriter complete.");
    }
    return n;
  };
}

}  // namespace

// Builds the header in two passes over the name. For example, a"b.zip gives filename="a\"b.zip"
// alone, while é.txt gives filename="é.txt" followed by filename*=UTF-8''%C3%A9.txt, because its
// two bytes are above 0x7f.
std::string AttachmentDisposition(std::string_view name) {
  std::string quoted;
  bool ascii = true;
  for (char ch : name) {
    const auto u = static_cast<unsigned char>(ch);
    // A CR or LF left in the name would end the header line and let the rest of the name pass as
    // another header.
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
      // These are the characters RFC 5987 allows unescaped in an extended value. The quote ', *
      // and % are not among them, since they have a meaning of their own there.
      if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
          std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos) {
        out += ch;
      } else {
        out += '%';
        // The shift needs the unsigned byte: 0xC3 gives index 12 and then 3, so "C3", while a
        // negative char would index before the table.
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
  if (!res) return Failed(c, res.error(), Warned(kReadFailed));
  return Success(c, domain::ToJson(*res));
}

::Status CreateBatchDownload(http::Context& c) {
  auto body = ReadBody<domain::BatchDownloadConfigWrite>(c);
  if (!body)
    return Failed(c, ::Error("cannot decode the body as a batch download"), Warned(kInvalidBody, 400));
  if (auto id = services::InsertBatchDownloadConfig(*body); !id)
    return Failed(c, id.error(), Warned(kWriteFailed));
  // Answers with the object that was decoded and inserted; the record is not read back, and the id
  // that the insert returns is not added here.
  return Success(c, domain::ToJson(*body));
}

::Status UpdateBatchDownloadDescription(http::Context& c) {
  boost::system::error_code ec;
  // The body is a bare JSON string, such as "new text" with its quotes. ReadBody cannot be used
  // here because it accepts only objects.
  json::value v = json::parse(c.Body(), ec);
  if (ec || !v.is_string())
    return Failed(c, ::Error(ec ? ec.message() : "the body is not a JSON string"), Warned(kInvalidBody, 400));
  auto id = domain::ObjectId::FromHex(c.Params("id"));
  if (!id) return Failed(c, id.error(), Warned(kInvalidId, 400));
  std::string description(v.get_string());
  if (auto st = repositories::UpdateBatchDownloadDescription(description, *id); !st)
    return Failed(c, st.error(), Warned(kWriteFailed));
  return Success(c, json::value(description));
}

::Status DeleteBatchDownload(http::Context& c) {
  auto id = domain::ObjectId::FromHex(c.Params("id"));
  if (!id) return Failed(c, id.error(), Warned(kInvalidId, 400));
  if (auto st = repositories::DeleteBatchDownloadConfig(*id); !st)
    return Failed(c, st.error(), Warned(kDeleteFailed));
  // A 204 answer has no body, so the usual JSON envelope is left out.
  c.Status(204);
  return {};
}

::Status GetBatchDownloadData(http::Context& c) {
  const std::string idText = c.Params("id");
  auto id = domain::ObjectId::FromHex(idText);
  if (!id) return Failed(c, id.error(), Warned(kInvalidId, 400));
  // The record is read before the status goes out, so an unknown id or a store failure is answered as
  // such instead of as an empty archive.
  auto zip = services::GetBatchDownloadData(*id);
  if (!zip) return Failed(c, zip.error(), Warned(kReadFailed));
  c.Set("Content-Type", "application/zip");
  c.Set("Content-Disposition", AttachmentDisposition("BatchDownload_" + idText + ".zip"));
  // std::function needs a callable that can be copied, so the archive is held by a shared pointer;
  // the reader's copy keeps it alive after this handler has returned.
  std::shared_ptr<services::BatchDownloadZip> held = std::move(*zip);
  return c.SendStream(Streamed([held](std::span<char> buf) { return held->Read(buf); }));
}

::Status GetBatchDownloadPath(http::Context& c) {
  auto id = domain::ObjectId::FromHex(c.Query("id"));
  if (!id) return Failed(c, id.error(), Warned(kInvalidId, 400));
  auto tree = services::GetBatchDownloadPath(*id);
  if (!tree) return Failed(c, tree.error(), Warned(kPathFailed));
  json::array out;
  out.reserve(tree->size());
  for (const auto& node : *tree) out.push_back(domain::ToJson(node));
  return Success(c, out);
}

::Status GetBatchDownloadFileTree(http::Context& c) {
  auto tree = services::GetBatchDownloadFileTree(c.Query("file"));
  if (!tree) return Failed(c, tree.error(), Warned(kTreeFailed));
  return Success(c, domain::ToJson(*tree));
}

::Status GetBatchDownloadFileDownload(http::Context& c) {
  const std::string file = c.Query("file");
  const std::string inner = c.Query("inner");
  // `inner` names a member of an archive, so it is accepted only with a .tar.gz file; without it
  // the file itself is sent.
  if (!inner.empty() && !file.ends_with(".tar.gz")) return Error(c, "File path suffix not is \".tar.gz\".");
  // The member's name wins over the archive's: "logs/a.tar.gz" with inner "var/x.log" is offered
  // as "x.log". This name also decides the content type below.
  const std::string name = files::detail::baseName(inner.empty() ? file : inner);
  if (name == ".") return Error(c, "File path is empty.");
  if (name == "/") return Error(c, "File path consists entirely of slashes.");
  // The object (and the member) is found before the status goes out, so a missing one is answered as an
  // error instead of as an empty file.
  auto src = services::GetBatchDownloadFileDownload(file, inner);
  if (!src) return Failed(c, src.error(), Warned(kFileFailed));
  c.Set("Content-Type", mimetype::GetContentType(name));
  c.Set("Content-Disposition", AttachmentDisposition(name));
  std::optional<uint64_t> length;
  // A negative size means the length is not known; it must not reach the cast, which would turn -1
  // into a huge length.
  if (src->size >= 0) length = static_cast<uint64_t>(src->size);
  return c.SendStream(Streamed(std::move(src->read), kFileFailed), length);
}

}  // namespace controllers
