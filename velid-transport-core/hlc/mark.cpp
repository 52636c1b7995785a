// The mark file and the start decision.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "platform/env/env.h"
#include "velid-transport-core/hlc/hlc.h"

namespace velid_transport_core::hlc {
namespace {

// err arrives by value, so errno is read at the call, before formatting or closing a descriptor
// can change it.
IoError os_error(std::string_view what, const std::filesystem::path& path, int err) {
  return IoError{err == ENOENT ? IoError::Kind::not_found : IoError::Kind::other,
                 fmt::format("{} {}: {} (os error {})", what, path.string(), std::system_category().message(err), err)};
}

// Closes a descriptor on every path out.
struct Fd {
  // -1 means there is nothing to close.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Writes the digits to a temporary file beside the mark, flushes it, renames it over the mark and
// flushes the folder. A crash at any step leaves the old digits or the new ones under path_, not a
// mixture. On success the value is on disk, which lets the caller issue timestamps below it.
std::expected<void, IoError> HighWaterMark::reserve(std::uint64_t until) {
  std::filesystem::path tmp = path_;
  tmp += ".tmp";
  {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (f.fd < 0) return std::unexpected(os_error("cannot create", tmp, errno));
    const std::string digits = std::to_string(until);
    std::size_t written = 0;
    // write may take fewer bytes than asked, so the loop continues from where it stopped. An
    // interrupted call is repeated.
    while (written < digits.size()) {
      const ssize_t n = ::write(f.fd, digits.data() + written, digits.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error("cannot write", tmp, errno));
      }
      written += static_cast<std::size_t>(n);
    }
    // Must come before the rename; otherwise the new name could reach the disk ahead of its
    // contents and a crash could leave an empty mark.
    if (::fsync(f.fd) != 0) return std::unexpected(os_error("cannot flush", tmp, errno));
    const int fd = f.fd;
    // Takes the descriptor away from f, so it is not closed a second time. Closing by hand lets a
    // failure be reported, which the destructor cannot do.
    f.fd = -1;
    if (::close(fd) != 0) return std::unexpected(os_error("cannot close", tmp, errno));
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return std::unexpected(os_error("cannot rename", tmp, errno));
  const std::filesystem::path parent = path_.parent_path();
  // The rename is an entry in the folder, so the folder is flushed too. A bare file name has no
  // parent path and skips this step.
  if (!parent.empty()) {
    Fd d{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd < 0) return std::unexpected(os_error("cannot open", parent, errno));
    if (::fsync(d.fd) != 0) return std::unexpected(os_error("cannot flush", parent, errno));
  }
  return {};
}

std::expected<std::optional<std::uint64_t>, IoError> HighWaterMark::load(const std::filesystem::path& path) {
  std::string text;
  {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
      // No file means no mark yet, which decide_start treats as a start from 0.
      if (errno == ENOENT) return std::optional<std::uint64_t>{};
      return std::unexpected(os_error("cannot open", path, errno));
    }
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error("cannot read", path, errno));
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // A mark is a few digits; a huge file is not one, and need not be read whole.
      if (text.size() > 1024) break;
    }
  }
  std::string_view t = text;
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  std::string_view digits = t;
  // from_chars accepts no plus sign, so one is removed here. In "++1" the second remains and fails
  // the digit check.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const char* reason = nullptr;
  std::uint64_t value = 0;
  if (digits.empty()) {
    reason = "the text is empty";
  } else {
    // Checked before parsing, so that range is the one reason left for from_chars to fail.
    for (char c : digits) {
      if (c < '0' || c > '9') {
        reason = "a character is not a digit";
        break;
      }
    }
    if (reason == nullptr) {
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec == std::errc::result_out_of_range || p != digits.data() + digits.size()) {
        reason = "the number is too large for 64 bits";
      }
    }
  }
  if (reason != nullptr) {
    return std::unexpected(IoError{IoError::Kind::invalid_data,
                                   fmt::format("not a timestamp ({}): {}", reason, platform::env::quoted(t))});
  }
  return std::optional<std::uint64_t>(value);
}

StartDecision decide_start(std::optional<std::uint64_t> mark, std::uint64_t wall, std::chrono::nanoseconds tolerance) {
  if (!mark) return StartDecision{StartDecision::Kind::start, {}, 0, false};
  if (*mark <= wall) return StartDecision{StartDecision::Kind::start, {}, *mark, false};
  // Cannot wrap below zero, since marks at or below wall have already returned.
  const std::uint64_t ahead = *mark - wall;
  const std::uint64_t tol = to_micros_capped(tolerance);
  // With a tolerance of 1s, a mark 1'500'000 µs ahead gives a wait of 1.5s. At 2'000'001 the mark
  // is too far ahead to wait for, so the start is immediate and flagged.
  if (ahead <= 2 * tol) {
    return StartDecision{StartDecision::Kind::wait, std::chrono::microseconds(static_cast<std::int64_t>(ahead)), 0,
                         false};
  }
  return StartDecision{StartDecision::Kind::start, {}, *mark, true};
}

}  // namespace velid_transport_core::hlc
