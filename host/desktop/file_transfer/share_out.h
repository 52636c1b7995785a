// Files the Mac's user sends to the viewers: `ShareOut::share_file` publishes
// a path on the host's one broadcast (16 deep), each session's bulk lane
// receives it and streams the file with `send_file_to_viewer` as 0xF1 offer,
// chunks of 48 KiB and done, each message framed by `write_framed`. The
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

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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
std::string errno_text(int code);
struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
}  // namespace internal

// One bulk message: its length as 4 big-endian bytes, the message, a flush.
template <carrier::LaneWriter W>
platform::runtime::Task<std::expected<void, carrier::LaneIoError>> write_framed(W& writer,
                                                                                std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + message.size());
  const auto n = static_cast<std::uint32_t>(message.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(n >> shift));
  frame.insert(frame.end(), message.begin(), message.end());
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

// Streams the file at `path` to the viewer while `permitted()` holds.
template <carrier::LaneWriter W>
platform::runtime::Task<ShareResult> send_file_to_viewer(W& writer, std::filesystem::path path, ShareOut& ids,
                                                         std::function<bool()> permitted) {
  using Unreadable = std::unexpected<ShareError>;
  const auto unreadable = [&](const std::string& what) {
    return Unreadable(
        ShareError{ShareError::Kind::unreadable, what + " " + path.string() + ": " + internal::errno_text(errno)});
  };
  std::unique_ptr<std::FILE, internal::FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) co_return unreadable("cannot open");
  struct stat st {};
  if (::fstat(::fileno(file.get()), &st) != 0) co_return unreadable("cannot read the size of");
  if (!S_ISREG(st.st_mode)) {
    errno = EISDIR;
    co_return unreadable("not a file:");
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxShareOut) {
    internal::log_refused_size(size);
    co_return ShareResult{};
  }
  if (!permitted()) co_return ShareResult{};
  const std::uint32_t id = ids.next_id();
  const std::string name = display_name(path);
  const auto write = [&](const std::vector<std::uint8_t>& m) { return write_framed(writer, m); };
  const auto failed = [](const carrier::LaneIoError& e) {
    return Unreadable(ShareError{ShareError::Kind::write, e.text});
  };
  if (auto w = co_await write(share_offer(id, name, size)); !w) co_return failed(w.error());
  std::array<std::uint8_t, kShareChunk> buffer{};
  std::uint64_t sent = 0;
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (got == 0) {
      if (std::ferror(file.get()) != 0) co_return unreadable("cannot read");
      break;
    }
    sent += got;
    if (sent > kMaxShareOut) {
      internal::log_truncated(sent);
      co_return ShareResult{};
    }
    if (auto w = co_await write(share_chunk(id, std::span(buffer.data(), got))); !w) co_return failed(w.error());
    if (!permitted()) co_return ShareResult{};
  }
  if (!permitted()) co_return ShareResult{};
  if (auto w = co_await write(share_done(id)); !w) co_return failed(w.error());
  internal::log_sent(name, sent);
  co_return ShareResult{};
}

}  // namespace tavric_host::file_transfer
