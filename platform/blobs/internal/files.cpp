#include "platform/blobs/internal/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace platform::blobs::internal {

namespace {

std::unexpected<Error> io_error(std::string_view what, const std::filesystem::path& path) {
  return fail(ErrorCode::io, fmt::format("Could not {} {}: {}.", what, path.string(),
                                         std::error_code(errno, std::generic_category()).message()));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so a failing close is seen.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

bool write_all(int fd, crypto::ByteView bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

Result<void> write_new_file(const std::filesystem::path& path, crypto::ByteView bytes, Durability durability) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return io_error("create", path);
  if (!write_all(fd.get(), bytes, 0) || (durability == Durability::now && ::fsync(fd.get()) != 0) || !fd.close()) {
    const int saved = errno;
    ::unlink(path.c_str());
    errno = saved;
    return io_error("write", path);
  }
  return {};
}

Result<void> write_new_file_in_pieces(const std::filesystem::path& path, crypto::ByteView bytes, std::size_t piece,
                                      const std::function<void(crypto::ByteView)>& written, Durability durability) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return io_error("create", path);
  bool ok = true;
  for (std::uint64_t at = 0; ok && at < bytes.size(); at += piece) {
    const crypto::ByteView part = bytes.subspan(at, std::min<std::size_t>(piece, bytes.size() - at));
    ok = write_all(fd.get(), part, at);
    // Only a start: the final fsync is what makes the file durable.
    if (ok)
      (void)::sync_file_range(fd.get(), static_cast<off_t>(at), static_cast<off_t>(part.size()), SYNC_FILE_RANGE_WRITE);
    if (ok) written(part);
  }
  if (!ok || (durability == Durability::now && ::fsync(fd.get()) != 0) || !fd.close()) {
    const int saved = errno;
    ::unlink(path.c_str());
    errno = saved;
    return io_error("write", path);
  }
  return {};
}

Result<void> write_at(const std::filesystem::path& path, std::uint64_t offset, crypto::ByteView bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return io_error("open", path);
  if (!write_all(fd.get(), bytes, offset) || ::ftruncate(fd.get(), static_cast<off_t>(offset + bytes.size())) != 0 ||
      ::fsync(fd.get()) != 0 || !fd.close()) {
    return io_error("write", path);
  }
  return {};
}

std::optional<crypto::Bytes> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  crypto::Bytes out(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd.get(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return out;
}

Result<void> read_pieces(const std::filesystem::path& path, std::size_t piece,
                         const std::function<void(crypto::ByteView)>& take) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return io_error("open", path);
  crypto::Bytes buf(piece);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error("read", path);
    if (n == 0) return {};
    take(crypto::ByteView(buf.data(), static_cast<std::size_t>(n)));
  }
}

Result<void> sync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return io_error("sync", dir);
  return {};
}

Result<void> sync_filesystem(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::syncfs(fd.get()) != 0) return io_error("sync", dir);
  return {};
}

Result<void> make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return io_error("create", dir);
  if (::chmod(dir.c_str(), 0700) != 0) return io_error("protect", dir);
  return {};
}

void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kPage = 4096;
  auto* const bytes = static_cast<std::uint8_t*>(data);
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(bytes);
  // Whole pages only: from the first page boundary at or after `data`.
  const std::size_t lead = static_cast<std::size_t>((kPage - at % kPage) % kPage);
  if (size <= lead) return;
  const std::size_t len = (size - lead) / kPage * kPage;
  if (len == 0) return;
  (void)::madvise(bytes + lead, len, MADV_HUGEPAGE);
}

}  // namespace platform::blobs::internal
