// Downloads read as they are consumed: the transfer is driven by the reader's calls on a private multi
// handle, and libcurl is paused whenever the reader falls behind, so at most a small buffer is held.
#include <algorithm>
#include <cstring>
#include <optional>
#include <stop_token>

#include "utils/minio/curl_request.hpp"
#include "utils/minio/s3_client.hpp"

namespace minio {

namespace {

constexpr std::size_t kHighWater =
    std::size_t{512} * 1024;  // unread bytes held before the transfer is paused
constexpr std::size_t kMaxErrorBody = std::size_t{64} * 1024;
constexpr long kChunk = 256L * 1024;  // libcurl's receive buffer

}  // namespace

struct Object::Transfer {
  // Breaks the transfer's wait for its socket; libcurl allows it from any thread.
  struct WakeUp {
    CURLM* multi;
    void operator()() const noexcept { curl_multi_wakeup(multi); }
  };

  std::unique_ptr<detail::Request> req;
  detail::MultiPtr multi;
  std::string key;
  bool added = false;
  bool headersDone = false;
  bool done = false;
  bool paused = false;
  long status = 0;
  std::map<std::string, std::string> headers;
  std::string pending;  // received but not yet read
  std::size_t pendingPos = 0;
  std::span<char> dest;  // the reader's buffer while a Read drives the transfer
  std::size_t destUsed = 0;
  std::string errorBody;
  std::optional<Error> error;
  std::stop_token stop;
  std::optional<std::stop_callback<WakeUp>> wake;  // after `multi`, so it is gone before the handle

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    wake.reset();  // a stop requested from now on has nothing to wake
    // detach before the handles go, which also closes a connection left half way through a body
    if (added) curl_multi_remove_handle(multi.get(), req->easy.get());
  }

  std::size_t Unread() const { return pending.size() - pendingPos; }

  void Compact() {
    if (pendingPos == pending.size()) {
      pending.clear();
      pendingPos = 0;
    } else if (pendingPos > pending.size() / 2) {
      pending.erase(0, pendingPos);
      pendingPos = 0;
    }
  }

  size_t OnBody(const char* p, size_t len) {
    if (status == 0) curl_easy_getinfo(req->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300) {
      errorBody.append(p, std::min(len, kMaxErrorBody - std::min(kMaxErrorBody, errorBody.size())));
      return len;
    }
    std::size_t taken = 0;
    if (Unread() == 0 && destUsed < dest.size()) {
      taken = std::min(len, dest.size() - destUsed);
      std::memcpy(dest.data() + destUsed, p, taken);
      destUsed += taken;
      if (taken == len) return len;
    } else if (Unread() >= kHighWater) {
      paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl hands the same bytes again after the resume
    }
    Compact();
    pending.append(p + taken, len - taken);
    return len;
  }

  void Finish(CURLcode rc) {
    done = true;
    curl_easy_getinfo(req->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK)
      error = detail::TransferError(rc, *req);
    else if (status >= 300 || status < 200)
      error = detail::StoreError(status, errorBody);
  }

  // One round of network work: resume if paused, run libcurl, wait for the socket when nothing came.
  Status Step() {
    if (stop.stop_requested()) return Fail("minio: download cancelled");
    if (!added) {
      if (curl_multi_add_handle(multi.get(), req->easy.get()) != CURLM_OK)
        return Fail("minio: cannot start download");
      added = true;
    }
    if (paused) {
      paused = false;
      curl_easy_pause(req->easy.get(), CURLPAUSE_CONT);
    }
    int running = 0;
    const std::size_t before = destUsed + Unread();
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK)
      return Fail(curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
      if (msg->msg == CURLMSG_DONE) Finish(msg->data.result);
    if (!done && !paused && destUsed + Unread() == before)
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    return {};
  }
};

namespace {

size_t WriteBody(char* p, size_t size, size_t n, void* ud) {
  return static_cast<Object::Transfer*>(ud)->OnBody(p, size * n);
}

size_t WriteHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Object::Transfer*>(ud);
  const std::string_view line(p, size * n);
  if (line == "\r\n" || line == "\n") {
    curl_easy_getinfo(t->req->easy.get(), CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status >= 200) t->headersDone = true;  // not an interim "100 Continue"
  } else {
    detail::ParseHeaderLine(line, t->headers);
  }
  return size * n;
}

std::string Unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

Object::Object(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

Result<std::size_t> Object::Read(std::span<char> buf) {
  if (!t_) return Fail("minio: read of a closed object");
  Transfer& t = *t_;
  for (;;) {
    if (t.error) return std::unexpected(*t.error);
    if (t.Unread() > 0) {
      const std::size_t n = std::min(buf.size(), t.Unread());
      std::memcpy(buf.data(), t.pending.data() + t.pendingPos, n);
      t.pendingPos += n;
      return n;
    }
    if (t.done) return 0;
    if (buf.empty()) return 0;
    t.dest = buf;
    t.destUsed = 0;
    Status st = t.Step();
    const std::size_t got = t.destUsed;
    t.dest = {};
    t.destUsed = 0;
    if (!st) return std::unexpected(st.error());
    if (got > 0 && !t.error) return got;
  }
}

void Object::StopOn(std::stop_token stop) {
  if (!t_) return;
  t_->wake.reset();
  t_->stop = std::move(stop);
  // Wakes a wait in progress; the next Step sees the request.
  if (t_->stop.stop_possible()) t_->wake.emplace(t_->stop, Transfer::WakeUp{t_->multi.get()});
}

Result<ObjectInfo> Object::Stat() {
  if (!t_) return Fail("minio: stat of a closed object");
  Transfer& t = *t_;
  while (!t.error && !t.done && (!t.headersDone || t.status >= 300))
    if (Status st = t.Step(); !st) return std::unexpected(st.error());
  if (t.error) return std::unexpected(*t.error);
  ObjectInfo info;
  info.Key = t.key;
  auto header = [&](const char* name) {
    auto it = t.headers.find(name);
    return it == t.headers.end() ? std::string() : it->second;
  };
  if (auto len = header("content-length"); !len.empty()) info.Size = std::stoll(len);
  info.ETag = Unquote(header("etag"));
  info.ContentType = header("content-type");
  if (auto lm = header("last-modified"); !lm.empty()) {
    const time_t secs = curl_getdate(lm.c_str(), nullptr);
    if (secs != -1) info.LastModified = Time{std::chrono::seconds{secs}};
  }
  return info;
}

Result<Object> S3Client::GetObject(std::string_view bucket, std::string_view key) const {
  if (auto st = CheckBucketName(bucket); !st) return std::unexpected(st.error());
  if (auto st = CheckObjectName(key); !st) return std::unexpected(st.error());
  auto req = detail::NewRequest(opts_, "GET", Url(bucket, key));
  if (!req) return std::unexpected(req.error());
  auto t = std::make_unique<Object::Transfer>();
  t->req = std::move(*req);
  t->key = std::string(key);
  t->multi.reset(curl_multi_init());
  if (!t->multi) return Fail("minio: cannot create a transfer handle");
  CURL* h = t->req->easy.get();
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kChunk);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  return Object(std::move(t));
}

}  // namespace minio
