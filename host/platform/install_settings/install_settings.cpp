/*
 * Reads small state files and writes them by completing a temporary file first and then giving it
 * the target's name. Both writers start in private_temp_file, which returns only after the bytes
 * are flushed; replace_private then renames the file over the target, while load_or_create links
 * it in only if the name is free. A PrivateTempFile with a non-empty path_ still owns that name
 * and unlinks it on destruction, so error returns leave the cleanup to it.
 */
#include "host/platform/install_settings/install_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/crypto/random.h"

namespace tavric_host::install_settings {
namespace {

namespace fs = std::filesystem;

std::string cause(int err) { return std::error_code(err, std::generic_category()).message(); }

Error with_context(std::string_view what, const fs::path& path, std::string_view why) {
  return Error{std::string(what) + " " + path.string() + ": " + std::string(why)};
}

// Decodes each sequence to its code point, because the bit patterns alone would let overlong forms
// and surrogates through. For C3 BC the lead byte gives 3, and (3 << 6) | 0x3C is U+00FC.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte with no lead byte, or a byte from F8 up.
      return false;
    }
    // Must come before the loop, which would otherwise read past the end of a cut-off sequence.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // C0 AF decodes to 0x2F, which fits in one byte, so it is refused as overlong; F4 90 80 80
    // gives 0x110000, just past the last code point.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Flushes a folder so a rename or link inside it is on the disk.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new name is already in place by now, so a folder that cannot be opened is not reported to
  // the caller.
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string random_suffix() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    auto k = platform::crypto::random_below(kAlphabet.size());
    // A failed draw falls back to 'x'. The name need not be unique, since the exclusive open in
    // private_temp_file detects a clash.
    out.push_back(k ? kAlphabet[*k] : 'x');
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>> read_optional(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file or folder counts as absent. Anything else, such as a denied permission,
    // must stay an error, or load_or_create would go on to create a new text.
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(with_context("read", path, cause(errno)));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(with_context("read", path, cause(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a character may straddle two 8192-byte reads.
  if (!valid_utf8(text)) return std::unexpected(with_context("read", path, "stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(text));
}

// An empty path_ means the file was moved from or already persisted, so there is nothing to
// remove.
PrivateTempFile::~PrivateTempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<void> PrivateTempFile::persist_replace(const fs::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(with_context("save", target, cause(errno)));
  // Cleared only after the rename succeeded; on failure the destructor still deletes the temporary
  // file.
  path_.clear();
  // A bare file name has an empty parent, which open() would reject, so the current folder is
  // flushed.
  sync_dir(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  return {};
}

std::expected<void, PrivateTempFile::NoClobber> PrivateTempFile::persist_noclobber(const fs::path& target) {
  // link() never replaces an existing name: exactly one writer wins.
  if (::link(path_.c_str(), target.c_str()) != 0) {
    const int err = errno;
    // EEXIST is flagged separately because load_or_create answers it by reading the other writer's
    // file, while other causes are plain failures.
    return std::unexpected(NoClobber{err == EEXIST, with_context("save", target, cause(err))});
  }
  ::unlink(path_.c_str());
  path_.clear();
  sync_dir(target.parent_path());
  return {};
}

Result<PrivateTempFile> private_temp_file(const fs::path& target, std::string_view bytes) {
  // The temporary file shares the target's folder because rename() and link() do not work across
  // file systems.
  const fs::path dir = target.parent_path();
  if (dir.empty()) return std::unexpected(Error{"Tavric settings path has no directory"});
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(with_context("create", dir, ec.message()));
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path candidate = dir / (".tmp" + random_suffix());
    // O_EXCL makes open() fail on an existing name, symbolic links included, so no other file is
    // ever written through; the loop then tries another suffix.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(with_context("create", candidate, cause(errno)));
    }
    // Takes ownership before the first write, so every later error return deletes the partial
    // file. The descriptor is not owned and has to be closed on each path.
    PrivateTempFile file(std::move(candidate));
    // The mode given to open() is narrowed by the umask; make it exactly 0600.
    (void)::fchmod(fd, 0600);
    std::size_t done = 0;
    // write() may take fewer bytes than asked: if 4096 of 10000 go out, the next call starts at
    // offset 4096 with 5904 left.
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return std::unexpected(with_context("write", file.path(), cause(err)));
      }
      done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the file gets its final name, or a crash could leave
    // that name on incomplete contents.
    if (::fsync(fd) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(with_context("write", file.path(), cause(err)));
    }
    if (::close(fd) != 0) return std::unexpected(with_context("write", file.path(), cause(errno)));
    return file;
  }
  return std::unexpected(with_context("create", dir, "no free temporary file name"));
}

// Two callers may both find the file absent and both call create(). The first link wins; the other
// gets `exists`, drops its own text and returns the winner's, so both end up with the same text.
Result<std::string> load_or_create(const fs::path& path, const std::function<Result<std::string>()>& create) {
  auto existing = read_optional(path);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);
  auto text = create();
  if (!text) return std::unexpected(text.error());
  auto tmp = private_temp_file(path, *text);
  if (!tmp) return std::unexpected(tmp.error());
  auto moved = tmp->persist_noclobber(path);
  if (moved) return std::move(*text);
  if (!moved.error().exists) return std::unexpected(moved.error().error);
  auto winner = read_optional(path);
  if (!winner) return std::unexpected(winner.error());
  if (!*winner) return std::unexpected(with_context("read", path, "the file vanished after another writer created it"));
  return std::move(**winner);
}

// The target is untouched until the rename. Concurrent callers each have their own temporary file,
// so the last rename decides the contents.
Result<void> replace_private(const fs::path& path, std::string_view bytes) {
  auto tmp = private_temp_file(path, bytes);
  if (!tmp) return std::unexpected(tmp.error());
  return tmp->persist_replace(path);
}

}  // namespace tavric_host::install_settings
