/*
 * Turns an endpoint text into scheme and host, then sends S3 requests to it over libcurl. The
 * bucket and object calls check their names first, since an empty or dotted name would address
 * something else. Url then builds the percent-encoded address, detail::NewRequest prepares the
 * request and detail::Perform runs it. A failed transfer and an unexpected HTTP status both come
 * back as an error, the latter through detail::StoreError. MakeBucket and PutObject share put,
 * which streams the body through the ReadBody callback.
 */
#include "utils/minio/s3_client.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

#include "domain/utf8.hpp"
#include "utils/minio/curl_request.hpp"

namespace minio {

namespace {

// Only `s` is lowered before comparing, so `prefix` must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::ranges::equal(s.substr(0, prefix.size()), prefix,
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// Accepts host or host:port by character set and port range; nothing is resolved. A "/" is not in
// the set, so "host:9000/path" fails on its port and "host/path" on its host.
bool ValidHostPort(std::string_view hp) {
  if (hp.empty()) return false;
  std::string_view host = hp;
  // A bracketed IPv6 address has colons of its own, so it is not split here; the whole text, port
  // included, goes through the character check below.
  if (const auto colon = hp.rfind(':'); colon != std::string_view::npos && hp.front() != '[') {
    host = hp.substr(0, colon);
    const std::string_view port = hp.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so the end pointer must be compared too: "90x"
    // parses as 90 but leaves the "x" unread.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return false;
  }
  return !host.empty() && std::ranges::all_of(host, [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '[' || c == ']' || c == ':';
  });
}

// Streams the request body: exactly `remaining` bytes, and an early end of the source is a failure
// rather than a short object.
struct BodySource {
  std::istream* in;
  int64_t remaining;
  bool shortRead = false;
};

// libcurl's read callback; it may be called many times for one body. Each call hands over at most
// what is still owed: with 10 bytes remaining and a 16-byte buffer it asks the stream for 10.
size_t ReadBody(char* buf, size_t size, size_t n, void* ud) {
  auto* src = static_cast<BodySource*>(ud);
  const auto want =
      static_cast<std::streamsize>(std::min<int64_t>(src->remaining, static_cast<int64_t>(size * n)));
  // Zero tells libcurl that the body is complete, so it may be returned only once every promised
  // byte has been delivered.
  if (want == 0) return 0;
  src->in->read(buf, want);
  const std::streamsize got = src->in->gcount();
  // Fewer bytes than asked for are passed on as they are; only a read that yields nothing while
  // bytes are still owed aborts the transfer. The flag lets put tell this apart from a network
  // failure.
  if (got <= 0) {
    src->shortRead = true;
    return CURL_READFUNC_ABORT;
  }
  src->remaining -= got;
  return static_cast<size_t>(got);
}

}  // namespace

Result<Endpoint> ParseEndpoint(std::string_view endpoint) {
  Endpoint ep;
  ep.secure = StartsWithNoCase(endpoint, "https://");
  if (ep.secure)
    endpoint.remove_prefix(8);
  else if (StartsWithNoCase(endpoint, "http://"))
    endpoint.remove_prefix(7);
  if (!ValidHostPort(endpoint)) return Fail("minio: invalid endpoint \"" + std::string(endpoint) + "\"");
  ep.hostPort = std::string(endpoint);
  return ep;
}

std::string UriEncode(std::string_view s, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: isalnum is undefined for negative values, and the shift below has
  // to give an index from 0 to 15. Byte 0xC3 becomes "%C3", and a space "%20".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

Status CheckBucketName(std::string_view bucket) {
  if (bucket.empty()) return Fail("Bucket name cannot be empty", "InvalidBucketName");
  return {};
}

Status CheckObjectName(std::string_view key) {
  if (key.empty()) return Fail("Object name cannot be empty", "XMinioInvalidObjectName");
  // Object names are UTF-8: a store would read other bytes differently from the signed path.
  if (!utf8::IsValid(key)) return Fail("Object name is not valid UTF-8", "XMinioInvalidObjectName");
  // HTTP clients and servers resolve "." and ".." segments of a path before it reaches the bucket, so such
  // a name would address an object elsewhere, in another bucket even.
  for (std::string_view rest = key;;) {
    // Whole segments are compared, so "a/../b" is refused while "a..b" passes. Without a further
    // slash, substr takes all of the rest, which makes this the last segment; a trailing slash
    // leaves an empty one, which is allowed.
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..")
      return Fail("Object name contains a \".\" or \"..\" path segment", "XMinioInvalidObjectName");
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
  }
}

S3Client::S3Client(ClientOptions options) : opts_(std::move(options)) {}

// An empty bucket and key give the store's root, which ListBuckets uses; an empty key alone gives
// the bucket. Key "a b/c" in bucket "b" with the pair list-type=2 ends in
// "/b/a%20b/c?list-type=2".
std::string S3Client::Url(std::string_view bucket, std::string_view key,
                          const std::vector<std::pair<std::string, std::string>>& query) const {
  // The signature covers the path and query exactly as sent, so both are encoded here once, and the
  // query is already in the sorted order of the canonical request.
  std::string url = (opts_.endpoint.secure ? "https://" : "http://") + opts_.endpoint.hostPort + "/";
  url += UriEncode(bucket, false);
  if (!key.empty()) url += "/" + UriEncode(key, true);
  char sep = '?';
  for (const auto& [k, v] : query) {
    // Slashes in names and values are encoded here as "%2F", unlike those in the key, which
    // separate path segments.
    url += sep + UriEncode(k, false) + "=" + UriEncode(v, false);
    sep = '&';
  }
  return url;
}

Result<std::vector<std::string>> S3Client::ListBuckets() const {
  auto req = detail::NewRequest(opts_, "GET", Url("", ""));
  if (!req) return std::unexpected(req.error());
  auto resp = detail::Perform(**req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return std::unexpected(detail::StoreError(resp->status, resp->body));
  pugi::xml_document doc;
  if (!doc.load_buffer(resp->body.data(), resp->body.size())) return Fail("minio: unreadable bucket list");
  std::vector<std::string> names;
  // pugixml answers a missing child with a null node that has no children, so a reply without
  // buckets gives an empty list and needs no check at each level.
  for (auto b : doc.child("ListAllMyBucketsResult").child("Buckets").children("Bucket"))
    names.emplace_back(b.child_value("Name"));
  return names;
}

Result<bool> S3Client::BucketExists(std::string_view bucket) const {
  if (auto st = CheckBucketName(bucket); !st) return std::unexpected(st.error());
  auto req = detail::NewRequest(opts_, "HEAD", Url(bucket, ""));
  if (!req) return std::unexpected(req.error());
  auto resp = detail::Perform(**req);
  if (!resp) return std::unexpected(resp.error());
  // Only 200 and 404 answer the question. Another status, such as 403, leaves it open and must be
  // an error, or a caller would take a bucket it may not see for a missing one.
  if (resp->status == 200) return true;
  if (resp->status == 404) return false;
  return std::unexpected(detail::StoreError(resp->status, resp->body));
}

// Creating a bucket is a PUT on the bucket's own URL with an empty body. It goes straight to put
// because PutObject would refuse the empty key.
Status S3Client::MakeBucket(std::string_view bucket) const {
  if (auto st = CheckBucketName(bucket); !st) return st;
  std::istringstream empty;
  return put(bucket, "", empty, 0, "");
}

Status S3Client::PutObject(std::string_view bucket, std::string_view key, std::istream& body, int64_t size,
                           std::string_view contentType) const {
  if (auto st = CheckBucketName(bucket); !st) return st;
  if (auto st = CheckObjectName(key); !st) return st;
  return put(bucket, key, body, size, contentType);
}

Status S3Client::put(std::string_view bucket, std::string_view key, std::istream& body, int64_t size,
                     std::string_view contentType) const {
  // A negative size would pass through the min in ReadBody and become a negative read length.
  if (size < 0) return Fail("minio: negative object size");
  // Any header given here is signed; so no "Expect:" to turn off 100-continue, which would be signed
  // but never sent.
  const std::string type = "Content-Type: " + std::string(contentType);
  auto req = contentType.empty() ? detail::NewRequest(opts_, "PUT", Url(bucket, key))
                                 : detail::NewRequest(opts_, "PUT", Url(bucket, key), {type});
  if (!req) return std::unexpected(req.error());
  // libcurl keeps only a pointer to `src`, so it must live until Perform has returned.
  BodySource src{&body, size};
  CURL* h = (*req)->easy.get();
  curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(h, CURLOPT_READDATA, &src);
  // With the length known beforehand, the request can announce it in Content-Length.
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
  auto resp = detail::Perform(**req);
  // Checked before `resp`, because the abort also makes the transfer itself fail, and that error
  // would hide the real cause. A source that ends early reports, for example, "3 of 10 bytes".
  if (src.shortRead)
    return Fail("minio: reader ended after " + std::to_string(size - src.remaining) + " of " +
                std::to_string(size) + " bytes");
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return std::unexpected(detail::StoreError(resp->status, resp->body));
  return {};
}

}  // namespace minio
