#include "host/web/local_control/serving_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "host/platform/deployment/deployment.h"
#include "host/platform/state_dir/state_dir.h"

namespace tavric_host::local_control {
namespace {

// The system's text for errno; strerror_r, since other threads may be failing too.
std::string with_cause(const std::string& context) {
  char buf[256];
  return context + ": " + ::strerror_r(errno, buf, sizeof buf);
}

// Every missing folder on the way is made owner-only, not just the last.
bool make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path walked;
  for (const auto& part : dir) {
    walked /= part;
    if (::mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? true : (errno = ENOTDIR, false);
}

// Replaces the file's content with `record` through `fd`.
bool write_record(int fd, const std::string& record) {
  if (::ftruncate(fd, 0) != 0) return false;
  return ::pwrite(fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size());
}

// " (PID <pid>, port <port>)" from a holder record, " (PID <pid>)" before it serves; nothing from a record that
// is not one (a lock of an older build, a file cut short).
std::string holder_of(int fd) {
  char buf[64] = {};
  const ssize_t got = ::pread(fd, buf, sizeof buf - 1, 0);
  if (got <= 0) return {};
  const char* at = buf;
  const char* end = buf + got;
  unsigned long pid = 0;
  auto [after_pid, pid_ec] = std::from_chars(at, end, pid);
  if (pid_ec != std::errc{} || pid == 0) return {};
  unsigned port = 0;
  if (after_pid < end && *after_pid == ' ') {
    auto [after_port, port_ec] = std::from_chars(after_pid + 1, end, port);
    if (port_ec != std::errc{} || port > 65535) port = 0;
  }
  return port ? " (PID " + std::to_string(pid) + ", port " + std::to_string(port) + ")"
              : " (PID " + std::to_string(pid) + ")";
}

std::string own_record(std::optional<std::uint16_t> port) {
  std::string record = std::to_string(::getpid());
  if (port) record += " " + std::to_string(*port);
  return record + "\n";
}

}  // namespace

ServingLock::~ServingLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ServingLock, std::string> acquire_serving_lock_in(const std::filesystem::path& profile) {
  if (!make_private_dirs(profile))
    return std::unexpected(with_cause("Create Tavric Desktop profile " + profile.string()));
  const std::filesystem::path file = profile / kServingLockFile;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(with_cause("Open Tavric Desktop serving lock " + file.string()));
  ServingLock held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(with_cause("Read Tavric Desktop serving lock " + file.string()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("Tavric Desktop serving lock must be a regular file"));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return std::unexpected("Another Tavric Desktop host is already serving this profile" + holder_of(fd));
    return std::unexpected(with_cause("Lock Tavric Desktop serving lock " + file.string()));
  }
  // Who holds it; the lock holds even where the record cannot be written.
  (void)write_record(fd, own_record(std::nullopt));
  return held;
}

std::expected<std::optional<ServingLock>, std::string> acquire_serving_lock() {
  if (deployment::resolved().kind != deployment::Resolved::Kind::desktop) return std::nullopt;
  auto dir = state_dir::state_dir();
  if (!dir) return std::nullopt;
  auto lock = acquire_serving_lock_in(*dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return std::optional<ServingLock>(std::move(*lock));
}

bool note_serving_port_in(const std::filesystem::path& profile, std::uint16_t port) {
  const std::filesystem::path file = profile / kServingLockFile;
  const int fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // Another descriptor of the file: closing it leaves the lock, which belongs to the one taken, held.
  const bool written = write_record(fd, own_record(port));
  ::close(fd);
  return written;
}

bool note_serving_port(std::uint16_t port) {
  if (deployment::resolved().kind != deployment::Resolved::Kind::desktop) return false;
  auto dir = state_dir::state_dir();
  return dir && note_serving_port_in(*dir, port);
}

}  // namespace tavric_host::local_control
