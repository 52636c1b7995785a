#include "host/desktop/file_transfer/share_out.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>

#include "host/desktop/file_transfer/file_rx.h"
#include "host/desktop/file_transfer/internal/log_target.h"
#include "platform/log/log.h"

namespace tavric_host::file_transfer {
namespace {

namespace broadcast = platform::runtime::broadcast;
using internal::kTarget;

}  // namespace

std::shared_ptr<ShareOut> ShareOut::create() {
  // The receiver that comes with the channel is dropped: a path shared while
  // no session listens goes nowhere.
  auto [tx, rx] = broadcast::channel<std::string>(kShareCapacity);
  return std::shared_ptr<ShareOut>(new ShareOut(std::move(tx)));
}

void ShareOut::share_file(std::string path) const {
  TAVRIC_INFO(kTarget, "share-out: offering file to viewers", {"path", path});
  (void)tx_.send(std::move(path));
}

namespace internal {

void log_refused_size(std::uint64_t size) {
  TAVRIC_WARN(kTarget, "share-out refused — file exceeds max share size", {"size", size});
}
void log_truncated(std::uint64_t sent) {
  TAVRIC_WARN(kTarget, "share-out truncated — exceeded max share size mid-stream", {"sent", sent});
}
void log_sent(const std::string& name, std::uint64_t bytes) {
  TAVRIC_INFO(kTarget, "share-out: file sent to viewer", {"name", name}, {"bytes", bytes});
}
ShareCutWatch::~ShareCutWatch() {
  if (finished_) return;
  TAVRIC_INFO(kTarget, "share-out cut: the viewer did not get the whole file", {"name", name_}, {"sent", sent_},
              {"size", size_});
}
std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

ShareFile::~ShareFile() { ::close(fd_); }

std::expected<OpenedShare, OpenFailure> open_share(const std::filesystem::path& path) {
  // Opened without waiting, so a FIFO shared by mistake is refused below
  // instead of holding the lane until something writes into it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(OpenFailure{"cannot open", errno});
  auto file = std::make_shared<ShareFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(OpenFailure{"cannot read the size of", errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFailure{"cannot share", S_ISDIR(st.st_mode) ? EISDIR : 0});
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(OpenFailure{"cannot open", errno});
  }
  // Read once from start to end: the kernel may read ahead further.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return OpenedShare{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

SharePiece read_share_piece(const ShareFile& file, std::uint32_t id, std::vector<std::uint8_t> frame) {
  frame.resize(kShareFrameHead + kShareChunk);
  std::size_t got = 0;
  int error = 0;
  while (got < kShareChunk) {
    const ssize_t n = ::read(file.fd(), frame.data() + kShareFrameHead + got, kShareChunk - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  const auto length = static_cast<std::uint32_t>(6 + got);
  const std::uint8_t head[kShareFrameHead] = {static_cast<std::uint8_t>(length >> 24U),
                                              static_cast<std::uint8_t>(length >> 16U),
                                              static_cast<std::uint8_t>(length >> 8U),
                                              static_cast<std::uint8_t>(length),
                                              kFileKind,
                                              2,
                                              static_cast<std::uint8_t>(id >> 24U),
                                              static_cast<std::uint8_t>(id >> 16U),
                                              static_cast<std::uint8_t>(id >> 8U),
                                              static_cast<std::uint8_t>(id)};
  std::copy(std::begin(head), std::end(head), frame.begin());
  frame.resize(kShareFrameHead + got);
  return SharePiece{std::move(frame), error == 0 ? got : 0, error};
}

}  // namespace internal
}  // namespace tavric_host::file_transfer
