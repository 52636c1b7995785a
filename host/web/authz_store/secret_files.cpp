/*
 * Loads the 32-byte secret of a grant namespace or creates it on first use, and pairs it with a
 * marker file recording the id derived from it. load_or_create_secret_at drives the rest: it reads
 * the secret, consults the marker, and only when both are absent generates and publishes a new
 * secret. The successful paths end in ensure_marker, which writes the marker or checks that it
 * names the same namespace. The files are the state shared between processes, so a caller that
 * loses a creation race reads back the winner's file. Absence is an empty optional, while failures
 * are errors.
 */
#include "host/web/authz_store/secret_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "host/platform/process_ids/process_ids.h"
#include "host/platform/state_dir/state_dir.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/hex.h"
#include "platform/crypto/random.h"
#include "platform/docs/keys.h"

namespace tavric_host::authz_store {
namespace fs = std::filesystem;
namespace {

// Lets a file that ends in a newline still match: " ab\n" has first 1 and last 2, giving substr(1,
// 2), "ab". Text of white space alone gives an empty string.
std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

// The whole file; an error code when it cannot be opened or read.
std::expected<std::string, std::error_code> read_text(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The errno is kept in the generic category, whose values are those of std::errc; read_marker
  // relies on this to tell a missing file from other failures.
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

// Flushes the folder's entries, since fsync on a file does not by itself make its name durable. A
// null ec makes the call best effort; otherwise ec is written only on failure.
void sync_folder(const fs::path& folder, std::error_code* ec) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (ec) *ec = std::error_code(errno, std::generic_category());
    return;
  }
  if (::fsync(fd) != 0 && ec) *ec = std::error_code(errno, std::generic_category());
  ::close(fd);
}

std::string namespace_hex(const Secret& secret) {
  auto ns = platform::docs::NamespaceSecret::from_bytes(secret);
  // 32 bytes always make a namespace key.
  if (!ns) std::abort();
  return ns->id().to_hex();
}

}  // namespace

fs::path marker_path_for(const fs::path& secret_path) {
  fs::path marker = secret_path;
  // Only the last extension goes: "grants.ns.key" becomes "grants.ns.nsid", the name
  // grant_store_exists spells out, so the two must change together.
  marker.replace_extension("nsid");
  return marker;
}

std::expected<std::optional<Secret>, std::string> read_secret_file(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Only absence counts as no secret yet. Other failures must stay errors, since
    // load_or_create_secret_at takes an empty optional as leave to go on towards creating a
    // secret.
    if (errno == ENOENT) return std::optional<Secret>();
    return std::unexpected("cannot stat grant namespace secret " + path.string() + ": " +
                           std::error_code(errno, std::generic_category()).message());
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected("grant namespace secret path " + path.string() + " is not a regular file");
  }
  // One group or other bit is enough to refuse the file: mode 0640 leaves 040 and the text says
  // 640, while 0600 and 0400 leave zero and pass.
  if ((info.st_mode & 077) != 0) {
    char bits[8];
    std::snprintf(bits, sizeof bits, "%o", static_cast<unsigned>(info.st_mode & 0777));
    return std::unexpected("grant namespace secret " + path.string() + " has unsafe permissions " + bits +
                           " (must be owner-only)");
  }
  auto text = read_text(path);
  if (!text) {
    return std::unexpected("cannot read grant namespace secret " + path.string() + ": " + text.error().message());
  }
  auto bytes = platform::crypto::base64_decode(trimmed(*text));
  if (!bytes || bytes->size() != Secret{}.size()) {
    return std::unexpected("grant namespace secret " + path.string() + " is unreadable");
  }
  Secret secret{};
  std::copy(bytes->begin(), bytes->end(), secret.begin());
  return std::optional<Secret>(secret);
}

std::expected<std::optional<std::string>, std::string> read_marker(const fs::path& path) {
  auto text = read_text(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return std::unexpected("cannot read grant namespace marker " + path.string() + ": " + text.error().message());
  }
  std::string marker = trimmed(*text);
  if (marker.empty()) return std::unexpected("grant namespace marker " + path.string() + " is empty");
  return std::optional<std::string>(std::move(marker));
}

// Accepts a marker that matches, creates a missing one, and reports one that names another
// namespace without rewriting it. A secret file swapped for another valid secret is caught here by
// its differing id.
std::expected<void, std::string> ensure_marker(const fs::path& path, std::string_view expected) {
  auto marker = read_marker(path);
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (*marker) {
    if (**marker == expected) return {};
    return std::unexpected("grant namespace marker " + path.string() + " records " + **marker +
                           " but the secret is for namespace " + std::string(expected));
  }
  auto published = publish_atomically(path, expected, false);
  if (published) return {};
  // Another opener created the marker after the read above. Its content decides: the same id is a
  // success.
  if (published.error() != std::errc::file_exists) {
    return std::unexpected("cannot write grant namespace marker " + path.string() + ": " + published.error().message());
  }
  auto again = read_marker(path);
  if (!again) return std::unexpected(std::move(again.error()));
  if (!*again) return std::unexpected(std::string("grant namespace marker vanished after create race"));
  if (**again != expected) {
    return std::unexpected("grant namespace marker race: " + **again + " != " + std::string(expected));
  }
  return {};
}

std::expected<void, std::error_code> publish_atomically(const fs::path& target, std::string_view bytes,
                                                        bool /*owner_only*/) {
  fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string name = target.filename().string();
  if (name.empty()) name = "file";
  // The temporary sits in the target's folder because a hard link cannot cross file systems. With
  // process id 812 and counter 5, grants.ns.key gives ".grants.ns.key.tmp.812.5"; O_EXCL below
  // fails if that name is taken.
  fs::path temp =
      folder / ("." + name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(process_ids::next()));
  // Both files are owner-only: the marker names the namespace, which is no
  // one else's business either.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::error_code result;
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::error_code(errno, std::generic_category());
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // The content is flushed before the link below gives it its final name, so a crash does not
  // leave the target naming unflushed data. close runs after a failure too, but does not replace
  // the first error.
  if (!result && ::fsync(fd) != 0) result = std::error_code(errno, std::generic_category());
  if (::close(fd) != 0 && !result) result = std::error_code(errno, std::generic_category());
  if (!result) {
    // link fails with EEXIST when the target is there, where rename would replace it. One racing
    // opener therefore wins, and load_or_create_secret_at looks for exactly this error.
    if (::link(temp.c_str(), target.c_str()) != 0) {
      result = std::error_code(errno, std::generic_category());
    } else {
      sync_folder(folder, &result);
    }
  }
  ::unlink(temp.c_str());
  sync_folder(folder, nullptr);
  if (result) return std::unexpected(result);
  return {};
}

std::expected<Secret, std::string> load_or_create_secret_at(const fs::path& secret_path) {
  const fs::path marker = marker_path_for(secret_path);
  auto existing = read_secret_file(secret_path);
  if (!existing) return std::unexpected(std::move(existing.error()));
  auto with_marker = [&](const Secret& secret) -> std::expected<Secret, std::string> {
    if (auto ok = ensure_marker(marker, namespace_hex(secret)); !ok) return std::unexpected(std::move(ok.error()));
    return secret;
  };
  if (*existing) return with_marker(**existing);

  auto recorded = read_marker(marker);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (*recorded) {
    return std::unexpected("grant namespace secret " + secret_path.string() +
                           " is missing but its init marker exists — refusing to initialise a NEW namespace (that "
                           "would orphan every existing grant)");
  }
  if (secret_path.has_parent_path()) {
    std::error_code ignored;  // the publication below reports a folder that is not there
    fs::create_directories(secret_path.parent_path(), ignored);
  }
  Secret secret{};
  if (auto filled = platform::crypto::random_fill(secret); !filled) {
    return std::unexpected("CSPRNG failure generating grant namespace secret: " + filled.error().message);
  }
  std::string encoded = platform::crypto::base64_encode(secret);
  auto published = publish_atomically(secret_path, encoded, true);
  std::fill(encoded.begin(), encoded.end(), '\0');
  // The secret is published before its marker. A stop between the two leaves a secret without a
  // marker, which the next call completes through ensure_marker; the reverse order would leave a
  // marker without a secret, which is refused above.
  if (published) return with_marker(secret);
  if (published.error() == std::errc::file_exists) {
    auto winner = read_secret_file(secret_path);
    if (!winner) return std::unexpected(std::move(winner.error()));
    if (!*winner) return std::unexpected(std::string("grant namespace secret vanished after create race"));
    return with_marker(**winner);
  }
  return std::unexpected("failed to persist grant namespace secret: " + published.error().message());
}

bool grant_store_exists() {
  auto dir = state_dir::state_dir();
  if (!dir) return false;
  for (std::string_view name : {kSecretFile, std::string_view("grants.ns.nsid")}) {
    std::error_code ec;
    bool there = fs::exists(*dir / name, ec);
    // An error while probing counts as present, so a folder that cannot be searched yields true.
    if (there || ec) return true;
  }
  return false;
}

}  // namespace tavric_host::authz_store
