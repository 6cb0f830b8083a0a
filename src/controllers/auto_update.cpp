/*
 * Serves the auto-update settings over HTTP: packages, versions, rules with their special entries,
 * and the generated workbooks. A settings handler takes its keys from the path or query, reads a
 * JSON body where one is needed, calls the repository and turns the result into the answer
 * envelope. Workbook handlers go through the service layer instead, and the download streams its
 * file rather than answering with JSON. RegisterAutoUpdateRoutes ties the handlers to their paths,
 * whose parameter names must match what the handlers ask for.
 */
#include "controllers/auto_update.hpp"

#include <charconv>
#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "controllers/params.hpp"
#include "controllers/response.hpp"
#include "domain/auto_update.hpp"
#include "domain/utf8.hpp"
#include "logger/logger.hpp"
#include "repositories/auto_update_facade.hpp"
#include "services/auto_update.hpp"

namespace controllers {

namespace {

constexpr std::string_view kFileNameNil = "fileName is nil";
// The texts ending in a blank are prefixes: the error's own text is joined straight on.
constexpr std::string_view kReadFailedSp = "Database read failed. (MongoDb) ";
constexpr std::string_view kWriteFailedSp = "Database write failed. (MongoDb) ";
constexpr std::string_view kDeleteFailedSp = "Database delete failed. (MongoDb) ";
constexpr std::string_view kCreateFailed = "Database create failed. (MongoDb) ";

// The body as T, or the logged failure answer.
template <class T>
std::optional<T> Body(http::Context& c) {
  // Only logs the problem. The caller still has to test for nullopt and send the kInvalidBody
  // answer itself.
  auto body = ReadBody<T>(c);
  if (!body)
    logger::Log().Warn(kInvalidBody,
                       {logger::Err(::Error("request body is not a JSON object of the expected form"))});
  return body;
}

// "Success" with no data, or the error answer `prefix` + the error's text.
::Status AnswerStatus(http::Context& c, const ::Status& st, std::string_view prefix) {
  // With an empty prefix, as the package handlers pass, the answer is the error's text alone.
  if (!st) return Failed(c, st.error(), {.answer = std::string(prefix) + st.error().message});
  return Success(c, nullptr, "Success");
}

}  // namespace

::Status GetAutoUpdateConfigOption(http::Context& c) {
  auto option = repositories::GetAutoUpdateConfigOption();
  if (!option) return Failed(c, option.error(), {.answer = kReadFailed});
  return Success(c, jsonfields::Write(*option));
}

::Status GetAutoUpdatePackageInfo(http::Context& c) {
  auto pkg = repositories::GetAutoUpdatePackages(c.Query("fileName"));
  if (!pkg) return Failed(c, pkg.error(), {.answer = kReadFailed});
  return Success(c, jsonfields::Write(*pkg));
}

::Status CreateAutoUpdatePackageInfo(http::Context& c) {
  auto body = Body<domain::AutoUpdatePackages>(c);
  if (!body) return Fail(c, kInvalidBody);
  // The body's id is the package's file name as far as the caller is told, hence the error text.
  if (body->id.empty()) return Fail(c, kFileNameNil);
  return AnswerStatus(c, repositories::CreateAutoUpdatePackage(c.Params("type"), *body), "");
}

::Status UpdateAutoUpdatePackageInfo(http::Context& c) {
  auto body = Body<domain::AutoUpdatePackages>(c);
  if (!body) return Fail(c, kInvalidBody);
  const std::string id = c.Params("id");
  // Both ids are required, the one in the path and the one in the body. They are not compared
  // here, so they may differ.
  if (id.empty() || body->id.empty()) return Fail(c, kFileNameNil);
  return AnswerStatus(c, repositories::UpdateAutoUpdatePackage(id, *body), "");
}

::Status DeleteAutoUpdatePackageInfo(http::Context& c) {
  const std::string id = c.Params("id");
  if (id.empty()) return Fail(c, kFileNameNil);
  return AnswerStatus(c, repositories::DeleteAutoUpdatePackage(c.Params("type"), id), "");
}

::Status GetAutoUpdateCellixVersion(http::Context& c) {
  // The answer carries the read error's own text, unlike the option and package reads above, which
  // send kReadFailed alone.
  auto versions = repositories::GetAutoUpdateCellixVersion();
  if (!versions)
    return Failed(c, versions.error(), {.answer = std::string(kReadFailedSp) + versions.error().message});
  return Success(c, jsonfields::Write(*versions));
}

::Status UpdateAutoUpdateCellixVersion(http::Context& c) {
  auto body = Body<domain::AutoUpdateCellixVersion>(c);
  if (!body) return Fail(c, kInvalidBody);
  // The version to write is named by the path; the body supplies the content.
  return AnswerStatus(c, repositories::UpdateAutoUpdateCellixVersion(c.Params("version"), *body),
                      kWriteFailedSp);
}

::Status DeleteAutoUpdateCellixVersion(http::Context& c) {
  return AnswerStatus(c, repositories::DeleteAutoUpdateCellixVersion(c.Params("version")), kDeleteFailedSp);
}

::Status GetAutoUpdateConfig(http::Context& c) {
  auto rule = repositories::GetAutoUpdateConfig(c.Query("tovax"));
  if (!rule) return Failed(c, rule.error(), {.answer = std::string(kReadFailedSp) + rule.error().message});
  return Success(c, jsonfields::Write(*rule));
}

::Status UpdateAutoUpdateConfig(http::Context& c) {
  auto body = Body<domain::AutoUpdateConfig>(c);
  if (!body) return Fail(c, kInvalidBody);
  return AnswerStatus(c, repositories::UpdateAutoUpdateConfig(c.Params("tovax"), *body), kWriteFailedSp);
}

::Status DeleteAutoUpdateConfig(http::Context& c) {
  return AnswerStatus(c, repositories::DeleteAutoUpdateConfig(c.Params("tovax")), kDeleteFailedSp);
}

::Status CreateAutoUpdateSpecialConfig(http::Context& c) {
  auto body = Body<domain::AutoUpdateSpecialTypeConfig>(c);
  if (!body) return Fail(c, kInvalidBody);
  // The body is moved because nothing here needs it after the call.
  return AnswerStatus(c, repositories::CreateAutoUpdateSpecialConfig(c.Params("tovax"), std::move(*body)),
                      kCreateFailed);
}

::Status DeleteAutoUpdateSpecialConfig(http::Context& c) {
  return AnswerStatus(c, repositories::DeleteAutoUpdateSpecialConfig(c.Params("tovax"), c.Params("id")),
                      kDeleteFailedSp);
}

// ---- workbooks -------------------------------------------------------------------------------------------

Result<int64_t> ParseDecimal(std::string_view text) {
  // Checks the form by hand before parsing, so that bad syntax and a number that does not fit in
  // 64 bits get different messages. One sign is allowed: "+5" and "-5" pass, while "", "-" and
  // "+-5" are invalid syntax.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool allDigits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!allDigits) return ::Fail(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", text));
  // from_chars accepts a minus but no plus, so the plus is cut off. front() is valid here because
  // the digit check has already refused empty text.
  std::string_view parse = text.front() == '+' ? text.substr(1) : text;
  int64_t v = 0;
  // With only digits left, a failure can only mean overflow, as with 9223372036854775808, one more
  // than int64_t holds.
  const auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), v);
  if (ec != std::errc() || end != parse.data() + parse.size())
    return ::Fail(fmt::format("strconv.Atoi: parsing \"{}\": value out of range", text));
  return v;
}

::Status GetAutoUpdateConfigFileInfo(http::Context& c) {
  // Bad paging is handed to the frame as a plain error, not answered with the envelope.
  auto page = ParseDecimal(c.Query("page"));
  // A missing parameter ends here too if the query gives "", since that is not a number. Page is
  // checked before size, so when both are malformed the caller hears about page.
  if (!page) return std::unexpected(page.error());
  auto size = ParseDecimal(c.Query("size"));
  if (!size) return std::unexpected(size.error());
  if (*page < 1) return ::Fail("page < 1");
  if (*size < 1) return ::Fail("size < 1");
  // The casts rely on the two range checks above: -1 would turn into 18446744073709551615.
  auto result =
      services::GetAutoUpdateConfigFileInfo(static_cast<uint64_t>(*page), static_cast<uint64_t>(*size));
  if (!result)
    return Failed(c, result.error(), {.answer = "Get config file list failed. " + result.error().message});
  return Success(c, jsonfields::Write(*result), "Success");
}

::Status CreateAutoUpdateConfigFile(http::Context& c) {
  if (auto st = services::CreateAutoUpdateConfigFile(); !st)
    return Failed(c, st.error(), {.answer = "File create failed. " + st.error().message});
  return Success(c, nullptr, "Success");
}

std::optional<std::string> DecodeBase64URLRaw(std::string_view text) {
  const auto value = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '-') return 62;
    if (ch == '_') return 63;
    return -1;
  };
  // A last group of one character holds six bits, too few for a byte, so no encoder produces this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const int v = value(ch);
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of the unsigned value, which is harmless: fewer than eight bits
    // are still pending before each step.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Percent-encodes a name for the filename* parameter of Content-Disposition, byte by byte, so "a
// b" becomes "a%20b" and a two-byte UTF-8 letter becomes two escapes. The quote, the blank and the
// semicolon are escaped as well and cannot break the header.
std::string EscapeFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size() * 3);
  // Read as unsigned so that bytes from 0x80 up print as two hex digits instead of as a negative
  // number.
  for (unsigned char ch : name) {
    const bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                      ch == '-' || ch == '.' || ch == '_' || ch == '~';
    if (keep)
      out.push_back(static_cast<char>(ch));
    else
      fmt::format_to(std::back_inserter(out), "%{:02X}", ch);
  }
  return out;
}

::Status DownloadAutoUpdateConfigFile(http::Context& c) {
  // The path carries the file name as a base64url token, which keeps blanks, slashes and non-ASCII
  // letters out of the URL. An empty token decodes to an empty name and is refused by the next
  // check, whose explicit length of 3 is what brings the NUL into the searched set.
  auto name = DecodeBase64URLRaw(c.Params("fileName"));
  if (!name) return c.Status(400).SendString("invalid token");
  // The name becomes part of an object key (UTF-8): it must stay inside the workbook folder.
  if (name->empty() || *name == "." || *name == ".." || !utf8::IsValid(*name) ||
      name->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return c.Status(400).SendString("invalid file name");
  logger::Stdout().Println("fileName = " + *name);
  // Opened before any header is set, so a failure here can still be answered with the normal
  // envelope and without the spreadsheet content type.
  auto reader = services::DownloadAutoUpdateConfigFile(*name);
  if (!reader)
    return Failed(c, reader.error(),
                  {.answer = "File download failed. " + reader.error().message,
                   .log = "DownloadAutoUpdateConfigFile failed.",
                   .level = logger::Level::Warn});
  c.Set("Content-Type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  c.Set("Content-Disposition", "attachment; filename*=UTF-8''" + EscapeFileName(*name));
  // The callback owns the reader, since the stream may be read after this handler has returned. It
  // fills `buf` with up to `cap` bytes, and 0 marks the end. Status and headers are already chosen
  // by then, so a read error is logged and passed on instead of being answered through Failed.
  return c.SendStream([read = std::move(*reader)](char* buf, size_t cap) -> Result<size_t> {
    auto n = read(buf, cap);
    if (!n)
      logger::Log().Warn("DownloadAutoUpdateConfigFile failed.", {logger::Err(n.error())});
    else if (*n == 0)
      logger::Stdout().Println("SetBodyStreamWriter complete.");
    return n;
  });
}

// The names after the colons are the keys that the handlers pass to c.Params, so renaming one here
// means changing its handler too.
void RegisterAutoUpdateRoutes(http::Group& api) {
  api.Get("/autoUpdateConfig/option", GetAutoUpdateConfigOption);
  api.Get("/autoUpdateConfig/packageInfo", GetAutoUpdatePackageInfo);
  api.Post("/autoUpdateConfig/packageInfo/create/:type", CreateAutoUpdatePackageInfo);
  api.Post("/autoUpdateConfig/packageInfo/update/:id", UpdateAutoUpdatePackageInfo);
  api.Delete("/autoUpdateConfig/packageInfo/delete/:type/:id", DeleteAutoUpdatePackageInfo);
  api.Get("/autoUpdateConfig/cellixVersion", GetAutoUpdateCellixVersion);
  api.Post("/autoUpdateConfig/cellixVersion/:version", UpdateAutoUpdateCellixVersion);
  api.Delete("/autoUpdateConfig/cellixVersion/:version", DeleteAutoUpdateCellixVersion);
  api.Get("/autoUpdateConfig/config", GetAutoUpdateConfig);
  api.Post("/autoUpdateConfig/config/:tovax", UpdateAutoUpdateConfig);
  api.Delete("/autoUpdateConfig/config/:tovax", DeleteAutoUpdateConfig);
  api.Post("/autoUpdateConfig/config/special/:tovax", CreateAutoUpdateSpecialConfig);
  api.Delete("/autoUpdateConfig/config/special/:tovax/:id", DeleteAutoUpdateSpecialConfig);
  api.Get("/autoUpdateConfig/configFile", GetAutoUpdateConfigFileInfo);
  api.Post("/autoUpdateConfig/configFile/create", CreateAutoUpdateConfigFile);
  api.Get("/autoUpdateConfig/configFile/download/:fileName", DownloadAutoUpdateConfigFile);
}

}  // namespace controllers
