#include "host/platform/velid_id/device_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "host/platform/state_dir/state_dir.h"
#include "host/platform/velid_id/velid_id.h"
#include "platform/crypto/ed25519.h"

namespace tavric_host::velid_id {
namespace {

namespace dl = tavric_saas_rpc::device_link;
using install_settings::Error;

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// At most one byte past the limit, so an oversized file is told apart
// without reading it whole; nothing when the file is not there.
install_settings::Result<std::optional<std::string>> read_bounded(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(Error{"read " + path.string() + ": " + os_text(errno)});
  }
  std::string text;
  std::array<char, 1024> buf{};
  while (text.size() <= kMaxDeviceLinkBytes) {
    const ::ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), kMaxDeviceLinkBytes + 1 - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error{"read " + path.string() + ": " + os_text(err)});
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.size() > kMaxDeviceLinkBytes) return std::unexpected(Error{"device link exceeds its size limit"});
  return std::optional<std::string>(std::move(text));
}

// How old a link file's last change must be before its stamp alone says it
// is unchanged.
constexpr std::time_t kSettledSeconds = 2;

}  // namespace

install_settings::Result<std::filesystem::path> device_link_path() {
  const auto dir = state_dir::state_dir();
  if (!dir) return std::unexpected(Error{"Tavric host state directory is unavailable"});
  return *dir / "device-link.json";
}

install_settings::Result<std::optional<DeviceLink>> device_link_at(const std::filesystem::path& path,
                                                                   const std::string& node_key) {
  auto text = read_bounded(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<DeviceLink>();
  auto link = dl::from_json(**text);
  if (!link) return std::unexpected(Error{link.error()});
  if (!dl::verifies_for(*link, node_key)) return std::unexpected(Error{"invalid host device link"});
  return std::optional<DeviceLink>(std::move(*link));
}

install_settings::Result<void> save_device_link_at(const std::filesystem::path& path,
                                                   const platform::crypto::Ed25519PrivateKey& key,
                                                   const LinkedAccount& account, std::uint64_t linked_at_unix) {
  const std::string node_key = hex_lower(key.public_key());
  if (account.bound_node_key != node_key) return std::unexpected(Error{"device link belongs to another host"});
  auto saved = install_settings::load_or_create(path, [&]() -> install_settings::Result<std::string> {
    auto link = dl::sign(key, account.issuer, account.subject, account.email, linked_at_unix);
    if (!link) return std::unexpected(Error{"account information cannot be signed as a device link"});
    return dl::to_json(*link);
  });
  if (!saved) return std::unexpected(saved.error());
  auto link = dl::from_json(*saved);
  if (!link) return std::unexpected(Error{link.error()});
  // The first link stays: a later account is refused, the same one is a no-op.
  if (!dl::verifies_for(*link, node_key) || link->issuer != account.issuer || link->subject != account.subject) {
    return std::unexpected(Error{"the device link belongs to a different account or host"});
  }
  return {};
}

install_settings::Result<std::optional<DeviceLink>> device_link() {
  auto path = device_link_path();
  if (!path) return std::unexpected(path.error());
  // No file: nothing to check, and the node key need not be loaded for it.
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec) && !ec) return std::optional<DeviceLink>();
  return device_link_at(*path, node_pubkey_hex());
}

install_settings::Result<void> save_device_link(const LinkedAccount& account, std::uint64_t linked_at_unix) {
  auto path = device_link_path();
  if (!path) return std::unexpected(path.error());
  const Seed seed = node_secret_seed();
  auto key = platform::crypto::Ed25519PrivateKey::from_seed(seed);
  if (!key) return std::unexpected(Error{key.error().message});
  return save_device_link_at(*path, *key, account, linked_at_unix);
}

std::optional<std::string> linked_owner_email() {
  auto link = device_link();
  if (!link || !*link) return std::nullopt;
  return (*link)->email;
}

bool DeviceLinkWatch::same(const Stamp& a, const Stamp& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
}

std::optional<std::string> DeviceLinkWatch::owner_email() {
  auto path = device_link_path();
  if (!path) return std::nullopt;
  return owner_email_at(*path, [] { return node_pubkey_hex(); });
}

std::optional<std::string> DeviceLinkWatch::owner_email_at(const std::filesystem::path& path,
                                                           const std::function<std::string()>& node_key) {
  std::lock_guard lock(mu_);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // No file is no link; a file that cannot be looked at is not trusted
    // either, and is looked at again next time.
    stamp_.reset();
    email_.reset();
    return std::nullopt;
  }
  const Stamp now{.dev = st.st_dev, .ino = st.st_ino, .size = st.st_size, .mtime = st.st_mtim, .ctime = st.st_ctim};
  if (path == path_ && stamp_ && same(*stamp_, now)) return email_;
  auto link = device_link_at(path, node_key());
  path_ = path;
  email_ = link && *link ? std::optional<std::string>((*link)->email) : std::nullopt;
  // A read that failed (the file was being replaced) is tried again, and so
  // is a file changed within the last second: a rewrite in place inside the
  // file system's clock step would leave the same stamp behind.
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const auto newest = std::max(now.mtime.tv_sec, now.ctime.tv_sec);
  if (link && wall.tv_sec - newest >= kSettledSeconds) {
    stamp_ = now;
  } else {
    stamp_.reset();
  }
  return email_;
}

}  // namespace tavric_host::velid_id
