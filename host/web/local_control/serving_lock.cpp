#include "host/web/local_control/serving_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
      return std::unexpected(std::string("Another Tavric Desktop host is already serving this profile"));
    return std::unexpected(with_cause("Lock Tavric Desktop serving lock " + file.string()));
  }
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

}  // namespace tavric_host::local_control
