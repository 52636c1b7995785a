// The node's secret key file: 64 lower-case hex characters and a line feed,
// owner-only. The key is written to a private temporary file beside the
// name, flushed, and then linked to the name, so the name either is absent
// or holds a whole key: a failed write never leaves a half-written file in
// the way of the next start, and an existing file is never replaced.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <system_error>

#include "platform/crypto/random.h"
#include "platform/env/env.h"
#include "velid/id/id.h"

namespace velid::id {

namespace fs = std::filesystem;
using error::Error;
using error::InvalidArgument;

namespace {

Error file_error(const fs::path& path, const std::string& text) {
  return Error(InvalidArgument{fmt::format("secret key file {}: {}", path.string(), text)});
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The whole file; its errno on failure.
int read_all(const fs::path& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[256];
  int e = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
      break;
    }
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
  }
  std::fill(std::begin(buf), std::end(buf), '\0');
  ::close(fd);
  return e;
}

// Writes all of `data` to `fd`.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Creates the temporary file, writes and flushes it; its errno on failure.
int write_temporary(const fs::path& tmp, std::string_view content) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int e = write_all(fd, content);
  if (e == 0 && ::fdatasync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  return e;
}

std::string temporary_name(const fs::path& path) {
  auto salt = platform::crypto::random_u64();
  return fmt::format(".{}.{}.{:016x}.tmp", path.filename().string(), ::getpid(), salt ? *salt : 0);
}

}  // namespace

Result<std::optional<SecretKey>> SecretKey::read_file_if_exists(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<SecretKey>{};
    return std::unexpected(file_error(path, errno_text(errno)));
  }
  std::string text;
  if (const int e = read_all(path, &text); e != 0) return std::unexpected(file_error(path, errno_text(e)));
  if (!platform::env::is_utf8(text)) return std::unexpected(file_error(path, "stream did not contain valid UTF-8"));
  auto key = from_hex(text);
  std::fill(text.begin(), text.end(), '\0');
  if (!key) return std::unexpected(file_error(path, key.error().display()));
  return std::optional<SecretKey>(*key);
}

Result<void> SecretKey::write_file(const fs::path& path) const {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(file_error(path, ec.message()));
  }
  const fs::path tmp = (parent.empty() ? fs::path(".") : parent) / temporary_name(path);
  std::string content = to_hex() + "\n";
  int e = write_temporary(tmp, content);
  std::fill(content.begin(), content.end(), '\0');
  if (e == 0 && ::link(tmp.c_str(), path.c_str()) != 0) e = errno;
  ::unlink(tmp.c_str());
  if (e != 0) return std::unexpected(file_error(path, errno_text(e)));
  // The new name lasts across a crash once its folder is flushed.
  const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace velid::id
