#include "host/platform/deployment/deployment.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <expected>
#include <system_error>

#include "platform/crypto/constant_time.h"
#include "platform/crypto/hash.h"
#include "platform/env/env.h"

namespace tavric_host::deployment {

namespace {

Resolved failed(std::string error) { return Resolved{.kind = Resolved::Kind::error, .error = std::move(error)}; }

// The whole file, or the system's error number. A folder opens but does not
// read (EISDIR): that is an error, not an empty password.
std::expected<std::string, int> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Resolved resolve(std::optional<std::string_view> mode, std::optional<std::string_view> password_file) {
  if (!mode || *mode == "desktop") return Resolved{};
  if (*mode != "container") {
    return failed("TAVRIC_DEPLOYMENT=" + platform::env::quoted(*mode) +
                  " is not a deployment mode: use \"desktop\" or \"container\"");
  }
  if (!password_file || password_file->empty()) {
    return failed(
        "TAVRIC_DEPLOYMENT=container needs TAVRIC_SESSION_PASSWORD_FILE: the file holding the session password "
        "viewers sign in with");
  }
  const std::string path(*password_file);
  std::expected<std::string, int> read = read_whole(path);
  if (!read) {
    return failed("TAVRIC_SESSION_PASSWORD_FILE " + path +
                  " could not be read: " + std::system_category().message(read.error()));
  }
  std::string text = std::move(*read);
  if (!platform::env::is_utf8(text)) {
    return failed("TAVRIC_SESSION_PASSWORD_FILE " + path + " could not be read: stream did not contain valid UTF-8");
  }
  // One line ending: a final line feed, with a carriage return just before it.
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  if (text.empty() || text.find('\0') != std::string::npos) {
    return failed("TAVRIC_SESSION_PASSWORD_FILE " + path + " holds no usable password");
  }
  return Resolved{.kind = Resolved::Kind::container, .session_password = std::move(text)};
}

Resolved resolve_now() {
  const platform::env::Value mode = platform::env::read("TAVRIC_DEPLOYMENT");
  const platform::env::Value file = platform::env::read("TAVRIC_SESSION_PASSWORD_FILE");
  return resolve(mode.text(), file.text());
}

const Resolved& resolved() {
  static const Resolved kResolved = resolve_now();
  return kResolved;
}

std::optional<std::string> session_password() {
  const Resolved& mode = resolved();
  if (mode.kind != Resolved::Kind::container) return std::nullopt;
  return mode.session_password;
}

bool session_password_matches(std::string_view expected, std::string_view candidate) {
  if (candidate.empty() || candidate.find('\0') != std::string_view::npos) return false;
  auto a = platform::crypto::sha256(platform::crypto::as_bytes(expected));
  auto b = platform::crypto::sha256(platform::crypto::as_bytes(candidate));
  if (!a || !b) return false;
  return platform::crypto::constant_time_equal(*a, *b);
}

std::optional<std::pair<std::string, std::string>> session_layout() { return std::nullopt; }

}  // namespace tavric_host::deployment
