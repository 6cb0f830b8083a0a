#pragma once
// Streamed answers of batch downloads: the ZIP of all files of a record and a single stored file or tar
// member. Both are pulled by the HTTP frame as it sends (one call per block), so memory stays at a few
// blocks whatever the sizes and a client that goes away simply stops the pulls: dropping the stream closes
// its object downloads. Nothing starts before the first pull, so a HEAD request fetches no object.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/object_id.hpp"
#include "utils/files/archive_stream.hpp"

namespace services {

// A stored object opened for reading: its size (-1 when unknown) and its bytes.
struct ObjectSource {
  int64_t size = -1;
  files::PullSource read;
};
// Opens an object; once `stop` is requested the opening and the reads of the source should end soon with
// an error. May run on a helper thread after the stream that asked for it is gone, so it must own what it
// uses.
using OpenObjectFn = std::function<Result<ObjectSource>(const std::string& objectName, std::stop_token stop)>;

// Opens the object through the facade and waits for the store's answer, so that a missing object fails
// here and not in the middle of an answer. A stop request ends a wait for the store at once.
Result<ObjectSource> OpenStoreObject(const std::string& objectName, std::stop_token stop = {});

// The ZIP of a list of objects, entry names being the object names. An object that cannot be opened or
// whose entry is refused is logged and left out; a read that fails inside an object fails the stream, so
// the client sees an incomplete transfer instead of a short member in an archive that looks whole.
//
// While one object is compressed, the next is opened and its first bytes (up to `readAhead`) fetched on a
// helper thread, so the store's latency overlaps the compression. The helper shares only its own state
// with the stream. The stream is dropped on the connection's I/O thread, which must never wait for the
// store: dropping it asks the helper to stop and leaves it to end, and free what it fetched, by itself.
class BatchDownloadZip {
 public:
  BatchDownloadZip(std::vector<std::string> objectNames, OpenObjectFn open, int level = -1,
                   std::size_t readAhead = kDefaultReadAhead);
  ~BatchDownloadZip();
  BatchDownloadZip(const BatchDownloadZip&) = delete;
  BatchDownloadZip& operator=(const BatchDownloadZip&) = delete;
  // The next bytes of the archive; 0 once it is complete.
  Result<std::size_t> Read(std::span<char> buf);

  static constexpr std::size_t kDefaultReadAhead = std::size_t{4} << 20;

 private:
  // An object opened ahead of its turn, with the bytes already read from it.
  // Mapped straight from the system: a helper thread's freed buffers would otherwise stay resident in
  // that thread's malloc arena, and one arena per helper adds up.
  struct MappedBuffer {
    explicit MappedBuffer(std::size_t n);
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;
    MappedBuffer(MappedBuffer&& o) noexcept;
    MappedBuffer& operator=(MappedBuffer&& o) noexcept;
    ~MappedBuffer();
    char* data = nullptr;
    std::size_t capacity = 0;
    std::size_t size = 0;
  };
  struct Prefetched {
    Result<ObjectSource> source;
    MappedBuffer head;
    bool ended = false;              // the whole object is in `head`
    std::optional<Error> readError;  // the read after `head` failed with this
  };
  // One read-ahead, held by the stream and by its helper thread: whichever lets go last frees it.
  struct Ahead {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Prefetched> result;  // set once by the helper
  };
  static Prefetched Fetch(const OpenObjectFn& open, const std::string& name, std::size_t readAhead,
                          const std::stop_token& stop);
  void StartAhead();
  // Waits for the read-ahead (on the handler pool, where pulls may block) and takes its result.
  Prefetched TakeAhead();
  Status Step();

  std::vector<std::string> names_;
  std::size_t next_ = 0;
  OpenObjectFn open_;
  int level_;
  std::unique_ptr<files::ZipWriter> zip_;
  files::PullSource current_;
  std::string currentName_;
  std::vector<char> chunk_;
  bool closed_ = false;
  std::size_t readAhead_;
  std::shared_ptr<Ahead> ahead_;  // the object names_[next_], when started
};

// Reads the record's file index (failing before anything is sent) and prepares its ZIP.
Result<std::unique_ptr<BatchDownloadZip>> GetBatchDownloadData(const domain::ObjectId& id);

// A single file, or the member `inner` of the ".tar.gz" file, positioned at its first byte: the object is
// opened and, for a member, the archive read up to it before anything is answered.
Result<ObjectSource> GetBatchDownloadFileDownload(const std::string& file, const std::string& inner);

}  // namespace services
