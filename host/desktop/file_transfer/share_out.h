// Files the Mac's user sends to the viewers: `ShareOut::share_file` publishes
// a path on the host's one broadcast (16 deep), each session's bulk lane
// receives it and streams the file with `send_file_to_viewer` as 0xF1 offer,
// chunks of 48 KiB and done, each message framed by `write_framed` (a chunk
// is read straight into its frame and goes out through `write_frame`). The
// composition makes one `ShareOut` and hands it to the tray and to every
// session; its ids (from 1, wrapping) number the transfers of all of them.
//
//   auto shares = ShareOut::create();
//   shares->share_file("/Users/a/report.pdf");                    // any thread
//   auto rx = shares->subscribe();                                // per session
//   auto sent = co_await send_file_to_viewer(writer, *co_await rx.recv(), *shares, may_receive);
//
// A file that cannot be opened or read is the sender's problem, not the
// lane's: it comes back as `ShareError::Kind::unreadable` and the lane goes
// on; only a failed write (`write`) ends it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/desktop/file_transfer/names.h"
#include "host/desktop/file_transfer/wire.h"
#include "host/media/carrier/lane_io.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/task.h"

namespace tavric_host::file_transfer {

inline constexpr std::uint64_t kMaxShareOut = 8'589'934'592;
inline constexpr std::size_t kShareChunk = 49'152;
inline constexpr std::size_t kShareCapacity = 16;

class ShareOut {
 public:
  static std::shared_ptr<ShareOut> create();
  // Logs the offer and publishes `path`; dropped when no session listens.
  void share_file(std::string path) const;
  platform::runtime::broadcast::Receiver<std::string> subscribe() const { return tx_.subscribe(); }
  // The next transfer id.
  std::uint32_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

 private:
  explicit ShareOut(platform::runtime::broadcast::Sender<std::string> tx) : tx_(std::move(tx)) {}
  platform::runtime::broadcast::Sender<std::string> tx_;
  std::atomic<std::uint32_t> next_id_{1};
};

struct ShareError {
  enum class Kind { unreadable, write };
  Kind kind = Kind::unreadable;
  std::string text;
};
using ShareResult = std::expected<void, ShareError>;

namespace internal {
void log_refused_size(std::uint64_t size);
void log_truncated(std::uint64_t sent);
void log_sent(const std::string& name, std::uint64_t bytes);
// Logs, when it goes, a share that was offered and not finished (the lane's
// write failed, the viewer lost the right to it, or the session ended with
// it in flight): its name and how many of its bytes went.
class ShareCutWatch {
 public:
  ShareCutWatch(std::string name, std::uint64_t size) : name_(std::move(name)), size_(size) {}
  ShareCutWatch(const ShareCutWatch&) = delete;
  ShareCutWatch& operator=(const ShareCutWatch&) = delete;
  ~ShareCutWatch();
  void sent(std::uint64_t bytes) noexcept { sent_ = bytes; }
  void finished() noexcept { finished_ = true; }

 private:
  std::string name_;
  std::uint64_t size_ = 0;
  std::uint64_t sent_ = 0;
  bool finished_ = false;
};
std::string errno_text(int code);

// A file open for sharing. The send and the pool job reading its next piece
// hold it together, so a send given up mid-read never closes the file under
// that job.
class ShareFile {
 public:
  explicit ShareFile(int fd) noexcept : fd_(fd) {}
  ~ShareFile();
  ShareFile(const ShareFile&) = delete;
  ShareFile& operator=(const ShareFile&) = delete;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// A regular file opened for reading, and its size; the errno and what failed
// otherwise. Never waits on a FIFO or a device at the path.
struct OpenedShare {
  std::shared_ptr<ShareFile> file;
  std::uint64_t size = 0;
};
struct OpenFailure {
  const char* what = "";
  int code = 0;
};
std::expected<OpenedShare, OpenFailure> open_share(const std::filesystem::path& path);

// One chunk message read straight into its lane frame: the 4-byte length,
// 0xF1 2 and the id, then up to `kShareChunk` bytes of the file. `frame`
// keeps its storage from piece to piece; `data` is 0 at the end of the file,
// and `error` the errno of a failed read.
struct SharePiece {
  std::vector<std::uint8_t> frame;
  std::size_t data = 0;
  int error = 0;
};
inline constexpr std::size_t kShareFrameHead = 4 + 6;
SharePiece read_share_piece(const ShareFile& file, std::uint32_t id, std::vector<std::uint8_t> frame);
}  // namespace internal

// Writes bytes that are already one framed bulk message, then flushes.
template <carrier::LaneWriter W>
platform::runtime::Task<std::expected<void, carrier::LaneIoError>> write_frame(W& writer,
                                                                               std::span<const std::uint8_t> frame) {
  std::span<const std::uint8_t> rest(frame);
  while (!rest.empty()) {
    auto wrote = co_await writer.write(rest);
    if (!wrote) co_return std::unexpected(wrote.error());
    rest = rest.subspan(*wrote);
  }
  auto flushed = co_await writer.flush();
  if (!flushed) co_return std::unexpected(flushed.error());
  co_return std::expected<void, carrier::LaneIoError>{};
}

// One bulk message: its length as 4 big-endian bytes, the message, a flush.
template <carrier::LaneWriter W>
platform::runtime::Task<std::expected<void, carrier::LaneIoError>> write_framed(W& writer,
                                                                                std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + message.size());
  const auto n = static_cast<std::uint32_t>(message.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(n >> shift));
  frame.insert(frame.end(), message.begin(), message.end());
  co_return co_await write_frame(writer, frame);
}

// Streams the file at `path` to the viewer while `permitted()` holds. The
// file is read on the blocking pool one piece ahead: while a chunk is being
// written (and waits for the lane's room), the next one is read, straight
// into the frame it goes out in. Two frames at most are held, and the lane's
// back-pressure holds the reading back with it.
template <carrier::LaneWriter W>
platform::runtime::Task<ShareResult> send_file_to_viewer(W& writer, std::filesystem::path path, ShareOut& ids,
                                                         std::function<bool()> permitted) {
  using Unreadable = std::unexpected<ShareError>;
  const auto unreadable = [&](const std::string& what, const std::string& why) {
    return Unreadable(ShareError{ShareError::Kind::unreadable, what + " " + path.string() + ": " + why});
  };
  auto opened = internal::open_share(path);
  if (!opened) {
    // No errno: the path names something other than a regular file (a FIFO, a device).
    const int code = opened.error().code;
    co_return unreadable(opened.error().what, code != 0 ? internal::errno_text(code) : "not a regular file");
  }
  const std::uint64_t size = opened->size;
  if (size > kMaxShareOut) {
    internal::log_refused_size(size);
    co_return ShareResult{};
  }
  if (!permitted()) co_return ShareResult{};
  const std::uint32_t id = ids.next_id();
  const std::string name = display_name(path);
  const auto failed = [](const carrier::LaneIoError& e) {
    return Unreadable(ShareError{ShareError::Kind::write, e.text});
  };
  internal::ShareCutWatch cut(name, size);
  if (auto w = co_await write_framed(writer, share_offer(id, name, size)); !w) co_return failed(w.error());
  const auto read_next = [file = opened->file, id](std::vector<std::uint8_t> frame) {
    auto job = [file, id, frame = std::move(frame)]() mutable {
      return internal::read_share_piece(*file, id, std::move(frame));
    };
    return platform::runtime::spawn_blocking(std::move(job));
  };
  auto reading = read_next({});
  std::vector<std::uint8_t> spare;
  std::uint64_t sent = 0;
  for (;;) {
    auto read = co_await reading;
    if (!read) co_return unreadable("cannot read", read.error().text());
    internal::SharePiece piece = std::move(*read);
    if (piece.error != 0) co_return unreadable("cannot read", internal::errno_text(piece.error));
    if (piece.data == 0) break;
    sent += piece.data;
    if (sent > kMaxShareOut) {
      internal::log_truncated(sent);
      cut.finished();
      co_return ShareResult{};
    }
    reading = read_next(std::move(spare));
    if (auto w = co_await write_frame(writer, piece.frame); !w) co_return failed(w.error());
    cut.sent(sent);
    spare = std::move(piece.frame);
    if (!permitted()) co_return ShareResult{};
  }
  if (!permitted()) co_return ShareResult{};
  if (auto w = co_await write_framed(writer, share_done(id)); !w) co_return failed(w.error());
  cut.finished();
  internal::log_sent(name, sent);
  co_return ShareResult{};
}

}  // namespace tavric_host::file_transfer
