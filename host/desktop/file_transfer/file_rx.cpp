#include "host/desktop/file_transfer/file_rx.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "host/desktop/file_transfer/internal/log_target.h"
#include "host/desktop/file_transfer/names.h"
#include "host/desktop/file_transfer/share_out.h"
#include "host/desktop/file_transfer/wire.h"
#include "platform/crypto/random.h"
#include "platform/log/log.h"

namespace tavric_host::file_transfer {
namespace {

namespace fs = std::filesystem;
using internal::kTarget;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

using internal::errno_text;

// Creates "<dir>/<name>.<hex>.part" exclusively, never through a symbolic
// link at that path.
std::expected<std::pair<fs::path, int>, std::string> create_part(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  const auto random = platform::crypto::random_u64();
  if (!random) return std::unexpected("CSPRNG: " + random.error().message);
  fs::path part = dir / part_name(name, *random);
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return std::pair{std::move(part), fd};
}

bool write_all(int fd, std::span<const std::uint8_t> data, std::string& error) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = errno_text(n < 0 ? errno : EIO);
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Moves `part` to `final`, or to the first numbered name free at that
// moment; a name that exists is never replaced.
std::expected<fs::path, std::pair<fs::path, std::string>> promote(const fs::path& part, const fs::path& final) {
  fs::path candidate = final;
  for (std::uint32_t n = 2;; ++n) {
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
    const int code = errno;
    if (code != EEXIST || n > kLastNumberedName) return std::unexpected(std::pair{candidate, errno_text(code)});
    candidate = numbered_name(final, n);
  }
}

}  // namespace

fs::path incoming_dir(const fs::path& home) { return home / "Downloads" / "tavric-desktop"; }

struct FileRx::Offer {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  std::optional<DropPoint> drop;
};

FileRx::~FileRx() { discard(); }

std::optional<fs::path> FileRx::part_path() const {
  if (!active_) return std::nullopt;
  return active_->part;
}

void FileRx::on_frame(std::span<const std::uint8_t> message) {
  const auto parsed = parse_upload(message);
  if (!parsed) return;
  if (const auto* offer = std::get_if<UploadOffer>(&*parsed)) {
    on_offer(Offer{offer->id, utf8_lossy(offer->name), offer->size, offer->drop});
  } else if (const auto* chunk = std::get_if<UploadChunk>(&*parsed)) {
    on_chunk(chunk->id, chunk->data);
  } else if (const auto* done = std::get_if<UploadDone>(&*parsed)) {
    on_done(done->id);
  } else {
    cancel();
  }
}

bool FileRx::admitted(std::uint64_t size) const {
  if (size > kMaxUpload) {
    TAVRIC_WARN(kTarget, "file upload rejected — too large", {"size", size});
    return false;
  }
  if (session_files_ >= kSessionMaxFiles || saturating_add(session_bytes_, size) > kSessionMaxBytes) {
    TAVRIC_WARN(kTarget, "file upload rejected — session upload quota exceeded", {"size", size},
                {"session_bytes", session_bytes_}, {"session_files", std::uint64_t{session_files_}});
    return false;
  }
  return true;
}

std::optional<std::pair<fs::path, bool>> FileRx::choose_dir(const Offer& offer) {
  const auto home = platform_.home();
  if (!home) return std::nullopt;
  if (offer.drop && offer.drop->view_width > 0 && offer.drop->view_height > 0) {
    const auto dropped =
        platform_.resolve_drop_dir(offer.drop->x, offer.drop->y, offer.drop->view_width, offer.drop->view_height);
    if (dropped && drop_dir_allowed(*dropped, *home)) return std::pair{*dropped, true};
    if (dropped)
      TAVRIC_INFO(kTarget, "file upload: drop folder not allowed, using the incoming folder",
                  {"dir", dropped->string()});
  }
  return std::pair{incoming_dir(*home), false};
}

void FileRx::on_offer(const Offer& offer) {
  if (!admitted(offer.size)) return;
  cancel();
  const auto dir = choose_dir(offer);
  if (!dir) {
    TAVRIC_WARN(kTarget, "file upload rejected — HOME is not an absolute path; set it to receive files");
    return;
  }
  const std::string name = sanitize_upload_name(offer.name);
  auto made = create_part(dir->first, name);
  if (!made) {
    TAVRIC_WARN(kTarget, "file upload: cannot create .part in " + dir->first.string() + ": " + made.error());
    return;
  }
  active_ = Active{.part = std::move(made->first),
                   .dir = dir->first,
                   .name = name,
                   .declared = offer.size,
                   .fd = made->second,
                   .id = offer.id,
                   .targeted = dir->second};
  TAVRIC_INFO(kTarget, "file upload started", {"id", std::uint64_t{offer.id}}, {"name", name}, {"size", offer.size},
              {"dir", dir->first.string()}, {"targeted", dir->second});
}

void FileRx::on_chunk(std::uint32_t id, std::span<const std::uint8_t> data) {
  if (!active_ || active_->id != id) return;
  if (saturating_add(active_->written, data.size()) > active_->declared) {
    TAVRIC_WARN(kTarget, "file upload aborted — chunks exceed declared size");
    cancel();
    return;
  }
  std::string error;
  if (!write_all(active_->fd, data, error)) {
    TAVRIC_WARN(kTarget, "file upload write failed: " + error);
    cancel();
    return;
  }
  active_->written += data.size();
}

void FileRx::on_done(std::uint32_t id) {
  if (!active_ || active_->id != id) return;
  Active up = std::move(*active_);
  active_.reset();
  const bool closed = ::close(up.fd) == 0;
  std::error_code ec;
  if (up.written != up.declared) {
    TAVRIC_WARN(kTarget, "file upload incomplete — discarding .part, not promoting to final name",
                {"written", up.written}, {"declared", up.declared});
    fs::remove(up.part, ec);
    return;
  }
  if (!closed) {
    TAVRIC_WARN(kTarget, "file upload write failed: " + errno_text(errno));
    fs::remove(up.part, ec);
    return;
  }
  const auto final = promote(up.part, up.dir / up.name);
  if (!final) {
    TAVRIC_WARN(kTarget, "file upload: rename to " + final.error().first.string() + " failed: " + final.error().second);
    fs::remove(up.part, ec);
    return;
  }
  session_bytes_ = saturating_add(session_bytes_, up.declared);
  if (session_files_ != UINT32_MAX) ++session_files_;
  TAVRIC_INFO(kTarget, "file upload complete", {"path", final->string()}, {"bytes", up.declared},
              {"targeted", up.targeted});
  platform_.reveal(*final);
  if (!up.targeted) platform_.offer_pasteable(*final);
}

void FileRx::cancel() {
  if (!active_) return;
  TAVRIC_DEBUG(kTarget, "file upload cancelled", {"id", std::uint64_t{active_->id}});
  discard();
}

void FileRx::discard() {
  if (!active_) return;
  ::close(active_->fd);
  std::error_code ec;
  std::filesystem::remove(active_->part, ec);
  active_.reset();
}

}  // namespace tavric_host::file_transfer
