/*
 * Produces a ZIP or a single stored object as a stream that moves only when its caller pulls. Each
 * Read runs Step until the ZIP writer has output waiting or the archive is closed, and each Step
 * does one small piece of work: open the writer, begin an entry, move one chunk or close. While an
 * entry is compressed, a detached helper thread may fetch the start of the next object; the two
 * meet only in a shared Ahead block guarded by its mutex. A single file or tar member is served by
 * a read function that owns the object behind it.
 */
#include "services/batch_download_stream.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/mman.h>

#include <fmt/format.h>

#include "logger/logger.hpp"
#include "repositories/batch_download_facade.hpp"
#include "repositories/object_store_facade.hpp"
#include "services/batch_download.hpp"

namespace services {

namespace {

// Large enough that a pull usually yields a full block of compressed output, small enough to stay flat.
constexpr std::size_t kZipChunk = std::size_t{128} * 1024;

}  // namespace

// The stop token is attached before Stat, so the wait for the store's answer can be ended too. The
// opened object moves into a shared_ptr held by the read function, which keeps it alive after this
// function returns.
Result<ObjectSource> OpenStoreObject(const std::string& objectName, std::stop_token stop) {
  auto obj = repositories::GetObject(objectName);
  if (!obj) return std::unexpected(obj.error());
  obj->StopOn(std::move(stop));
  auto info = obj->Stat();
  if (!info) return std::unexpected(info.error());
  auto held = std::make_shared<minio::Object>(std::move(*obj));
  return ObjectSource{info->Size, [held](std::span<char> buf) { return held->Read(buf); }};
}

BatchDownloadZip::BatchDownloadZip(std::vector<std::string> objectNames, OpenObjectFn open, int level,
                                   std::size_t readAhead)
    : names_(std::move(objectNames)), open_(std::move(open)), level_(level), readAhead_(readAhead) {}

// Only asks the helper to stop and never waits for it; the helper's own reference keeps the Ahead
// block valid until it ends.
BatchDownloadZip::~BatchDownloadZip() {
  if (ahead_) ahead_->stop.request_stop();
}

// A zero size or a failed mapping leaves capacity at 0, which Fetch takes as "read nothing ahead".
BatchDownloadZip::MappedBuffer::MappedBuffer(std::size_t n) {
  if (n == 0) return;
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;  // no read-ahead then
  data = static_cast<char*>(p);
  capacity = n;
}

// The source is left with null data, so its destructor does not unmap the same pages again.
BatchDownloadZip::MappedBuffer::MappedBuffer(MappedBuffer&& o) noexcept
    : data(std::exchange(o.data, nullptr)),
      capacity(std::exchange(o.capacity, 0)),
      size(std::exchange(o.size, 0)) {}

// Swapping hands the old mapping to the source, whose destructor then unmaps it.
BatchDownloadZip::MappedBuffer& BatchDownloadZip::MappedBuffer::operator=(MappedBuffer&& o) noexcept {
  std::swap(data, o.data);
  std::swap(capacity, o.capacity);
  std::swap(size, o.size);
  return *this;
}

BatchDownloadZip::MappedBuffer::~MappedBuffer() {
  if (data != nullptr) ::munmap(data, capacity);
}

// Opens the object and fills the head until it is full, the object ends, a read fails or a stop is
// requested. With 4 MiB of read-ahead, a 1 MiB object ends inside the loop and sets `ended`; a 10
// MiB object leaves it false, and later reads continue in the source at byte 4 MiB. An object of
// exactly 4 MiB also leaves it false, and its end shows at the next read.
BatchDownloadZip::Prefetched BatchDownloadZip::Fetch(const OpenObjectFn& open, const std::string& name,
                                                     std::size_t readAhead, const std::stop_token& stop) {
  Prefetched p{open(name, stop), MappedBuffer(0), false, std::nullopt};
  if (!p.source) return p;
  p.head = MappedBuffer(readAhead);
  // Uses what was really mapped, so the loop does not run when there is no buffer.
  readAhead = p.head.capacity;
  std::size_t have = 0;
  while (have < readAhead && !stop.stop_requested()) {
    auto n = p.source->read(std::span<char>(p.head.data + have, readAhead - have));
    if (!n) {
      // Kept rather than returned, so the bytes read before the failure are still delivered first.
      p.readError = n.error();
      break;
    }
    if (*n == 0) {
      p.ended = true;
      break;
    }
    have += *n;
  }
  p.head.size = have;
  return p;
}

// Starts fetching names_[next_], so next_ must already have moved past the object in progress.
void BatchDownloadZip::StartAhead() {
  if (next_ >= names_.size() || readAhead_ == 0) return;
  // The helper gets copies of everything it touches, so it never reaches into this object, and is not
  // joined: a stream given up while the store stalls lets it end on its own, after the stop request.
  auto ahead = std::make_shared<Ahead>();
  try {
    std::thread([ahead, open = open_, name = names_[next_], readAhead = readAhead_] {
      Prefetched p = Fetch(open, name, readAhead, ahead->stop.get_token());
      std::lock_guard lock(ahead->mutex);
      ahead->result.emplace(std::move(p));
      ahead->done.notify_one();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to spare: the object is opened in its turn.
    logger::Log().Warn("zip read-ahead not started", {logger::String("error", e.what())});
    return;
  }
  // Set only once the thread runs: TakeAhead would otherwise wait for a result that nobody
  // delivers. While it is empty, Step opens the object itself.
  ahead_ = std::move(ahead);
}

// Call only while ahead_ is set. Moving it out leaves the slot empty for the next StartAhead.
BatchDownloadZip::Prefetched BatchDownloadZip::TakeAhead() {
  std::shared_ptr<Ahead> ahead = std::move(ahead_);
  // Declared after `ahead`, so the mutex is unlocked before the block containing it can be freed.
  std::unique_lock lock(ahead->mutex);
  ahead->done.wait(lock, [&] { return ahead->result.has_value(); });
  return std::move(*ahead->result);
}

// A step may yield no output, for instance when an object is skipped or the compressor still holds
// its input. The loop then goes on, because returning 0 would tell the caller that the archive is
// complete.
Result<std::size_t> BatchDownloadZip::Read(std::span<char> buf) {
  while (!zip_ || (zip_->Pending() == 0 && !closed_))
    if (auto st = Step(); !st) return std::unexpected(st.error());
  return zip_->Take(buf);
}

Status BatchDownloadZip::Step() {
  if (!zip_) {
    logger::Stdout().Println("Start Zip.");
    auto z = files::ZipWriter::Open(level_);
    if (!z) return std::unexpected(z.error());
    zip_ = std::move(*z);
    chunk_.resize(kZipChunk);
    StartAhead();
    return {};
  }
  if (!current_) {
    if (next_ == names_.size()) {
      logger::Stdout().Println("End Zip.");
      if (auto st = zip_->Close(); !st) return st;
      closed_ = true;
      return {};
    }
    currentName_ = names_[next_++];
    logger::Stdout().Println("InsertZipFile: " + currentName_);
    // Without a read-ahead the object is opened here with an empty head, and its bytes come
    // straight from the source.
    Prefetched p = ahead_ ? TakeAhead() : Fetch(open_, currentName_, 0, {});
    // Must follow TakeAhead, which empties the slot. With names_[0] just taken, next_ is 1 and the
    // helper fetches names_[1].
    StartAhead();
    if (!p.source) {
      logger::Log().Error("获取对象失败",
                          {logger::String("objName", currentName_), logger::Err(p.source.error())});
      // Success without an entry: the next step goes on with the following name.
      return {};
    }
    if (auto st = zip_->BeginEntry(currentName_, p.source->size); !st) {
      logger::Log().Error("创建zip条目失败", {logger::String("path", currentName_), logger::Err(st.error())});
      // A refused entry costs only that object, but a broken writer can take no further entries
      // and ends the stream.
      if (zip_->Broken()) return st;
      return {};
    }
    // Serves the head first, then what followed it: the stored error, the end, or further reads of
    // the source. A full 4 MiB head is handed out in 32 pulls of 128 KiB. The shared_ptr lets the
    // function be copied although Prefetched can only be moved.
    current_ = [p = std::make_shared<Prefetched>(std::move(p)),
                pos = std::size_t{0}](std::span<char> buf) mutable -> Result<std::size_t> {
      if (pos < p->head.size) {
        const std::size_t n = std::min(buf.size(), p->head.size - pos);
        std::memcpy(buf.data(), p->head.data + pos, n);
        pos += n;
        return n;
      }
      if (p->readError) return std::unexpected(*p->readError);
      if (p->ended) return 0;
      return p->source->read(buf);
    };
    return {};
  }
  auto n = current_(std::span<char>(chunk_));
  Status st;
  if (!n) {
    st = std::unexpected(n.error());
  } else if (*n == 0) {
    // Zero bytes mean the object is finished; clearing current_ sends the next step on to the next
    // name.
    current_ = nullptr;
    st = zip_->EndEntry();
  } else {
    st = zip_->Write(std::span<const char>(chunk_.data(), *n));
  }
  if (!st) {
    logger::Log().Error("写入zip失败", {logger::String("path", currentName_), logger::Err(st.error())});
    // Drops the object along with the failed entry, releasing its source and buffer.
    current_ = nullptr;
  }
  return st;
}

Result<std::unique_ptr<BatchDownloadZip>> GetBatchDownloadData(const domain::ObjectId& id) {
  auto data = repositories::GetBatchDownloadData(id);
  if (!data) return std::unexpected(data.error());
  return std::make_unique<BatchDownloadZip>(BatchDownloadObjectNames(*data), OpenStoreObject);
}

// `inner` is ignored unless the file name ends in ".tar.gz"; an empty `inner` returns the archive
// itself. The wrapped read logs failures that come after the answer has begun.
Result<ObjectSource> GetBatchDownloadFileDownload(const std::string& file, const std::string& inner) {
  auto obj = OpenStoreObject(file);
  if (!obj) {
    logger::Log().Error("Minio get object filed.",
                        {logger::String("filePath", file), logger::Err(obj.error())});
    return std::unexpected(obj.error());
  }
  if (!file.ends_with(".tar.gz") || inner.empty()) {
    return ObjectSource{obj->size,
                        [file, read = std::move(obj->read)](std::span<char> buf) -> Result<std::size_t> {
                          auto n = read(buf);
                          if (!n)
                            logger::Log().Error("Minio get object download interrupted.",
                                                {logger::String("filePath", file), logger::Err(n.error())});
                          return n;
                        }};
  }
  auto opened = files::TarGzReader::Open(std::move(obj->read));
  if (!opened) {
    logger::Log().Error("gz file read filed.",
                        {logger::String("filePath", file), logger::Err(opened.error())});
    return std::unexpected(opened.error());
  }
  // Shared with the returned read function, so the reader, and the object it reads from, outlive
  // this call.
  std::shared_ptr<files::TarGzReader> tar = std::move(*opened);
  for (;;) {
    auto m = tar->Next();
    if (!m) return std::unexpected(m.error());
    if (!*m) break;
    // Type '0' is a regular file, so a directory or link of the same name is passed over. The name
    // must match exactly, and the first match wins. The reader stands at that member's data, so
    // Next must not be called again.
    if ((*m)->type == '0' && (*m)->name == inner)
      return ObjectSource{(*m)->size, [tar](std::span<char> buf) { return tar->Read(buf); }};
  }
  logger::Log().Error("inner file not found in tar.",
                      {logger::String("filePath", file), logger::String("innerPath", inner)});
  return Fail("inner file not found in tar: " + inner);
}

}  // namespace services
