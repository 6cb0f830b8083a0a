// ListObjectsV2, page after page.
#include <pugixml.hpp>

#include "utils/minio/curl_request.hpp"
#include "utils/minio/s3_client.hpp"

namespace minio {

namespace {

// S3 sends the ETag inside double quotes. The length check leaves a lone quote character as it is
// instead of taking it for both ends.
std::string TrimQuotes(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// child_value gives "" for a missing element, so absent fields stay empty. ContentType and Expires
// are not set here and keep their defaults.
Result<MinioFileObject> FromContents(const pugi::xml_node& c) {
  MinioFileObject o;
  o.Key = c.child_value("Key");
  o.ETag = TrimQuotes(c.child_value("ETag"));
  o.Size = c.child("Size").text().as_llong(0);
  if (const char* lm = c.child_value("LastModified"); *lm != '\0') {
    auto t = ParseRFC3339(lm);
    if (!t) return std::unexpected(t.error());
    o.LastModified = *t;
  }
  o.ChecksumCRC32 = c.child_value("ChecksumCRC32");
  o.ChecksumCRC32C = c.child_value("ChecksumCRC32C");
  o.ChecksumSHA1 = c.child_value("ChecksumSHA1");
  o.ChecksumSHA256 = c.child_value("ChecksumSHA256");
  o.ChecksumCRC64NVME = c.child_value("ChecksumCRC64NVME");
  o.ChecksumMode = c.child_value("ChecksumType");
  return o;
}

struct Page {
  std::vector<MinioFileObject> entries;
  std::string next;  // continuation token, empty on the last page
};

// Well-formed XML with another root element is refused too, so it cannot pass for an empty
// listing.
Result<Page> ParsePage(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return Fail("minio: unreadable object listing");
  const pugi::xml_node result = doc.child("ListBucketResult");
  if (!result) return Fail("minio: unreadable object listing");
  Page page;
  for (auto c : result.children("Contents")) {
    auto o = FromContents(c);
    // One unreadable time fails the whole page, and with it the listing.
    if (!o) return std::unexpected(o.error());
    page.entries.push_back(std::move(*o));
  }
  // Sub-folders follow the objects of their page, so the combined list is not sorted by name.
  for (auto p : result.children("CommonPrefixes"))
    page.entries.push_back(MinioFileObject{.Key = p.child_value("Prefix")});
  if (result.child("IsTruncated").text().as_bool()) {
    page.next = result.child_value("NextContinuationToken");
    // ListObjects stops at an empty token; without this check a partial listing would be returned
    // as complete.
    if (page.next.empty()) return Fail("minio: truncated listing without a continuation token");
  }
  return page;
}

}  // namespace

// Follows continuation tokens until a page has none. With pageSize 1000 and 2500 names, a store
// that fills its pages is asked three times. An error on a later page discards the entries already
// gathered.
Result<std::vector<MinioFileObject>> S3Client::ListObjects(std::string_view bucket, std::string_view prefix,
                                                           bool recursive, int pageSize) const {
  if (auto st = CheckBucketName(bucket); !st) return std::unexpected(st.error());
  std::vector<MinioFileObject> all;
  std::string token;
  do {
    // sorted by name, as the signed canonical query must be
    std::vector<std::pair<std::string, std::string>> query;
    if (!token.empty()) query.emplace_back("continuation-token", token);
    // Makes the store fold deeper names into one prefix: under "a/", the objects "a/x" and "a/b/y"
    // are reported as "a/x" and "a/b/".
    if (!recursive) query.emplace_back("delimiter", "/");
    query.emplace_back("list-type", "2");
    query.emplace_back("max-keys", std::to_string(pageSize));
    query.emplace_back("prefix", std::string(prefix));
    auto req = detail::NewRequest(opts_, "GET", Url(bucket, "", query));
    if (!req) return std::unexpected(req.error());
    auto resp = detail::Perform(**req);
    if (!resp) return std::unexpected(resp.error());
    // Checked before parsing, since the body is then an error answer and not a listing.
    if (resp->status != 200) return std::unexpected(detail::StoreError(resp->status, resp->body));
    auto page = ParsePage(resp->body);
    if (!page) return std::unexpected(page.error());
    std::ranges::move(page->entries, std::back_inserter(all));
    // Replaces the token of the page just read, which ends the loop when this was the last one.
    token = std::move(page->next);
  } while (!token.empty());
  return all;
}

}  // namespace minio
