/*
 * Takes one upload at a time from offer to final file: the offer creates a temporary file, chunks
 * become positioned writes on the blocking pool, and done drains those writes, closes the file and
 * renames it into place. active_ is the state the steps share; while it is empty, chunks and dones
 * are ignored. Settling a write can clear it, so callers look at it again after each wait. The
 * session totals grow only once a rename succeeded.
 */
#include "host/desktop/file_transfer/file_rx.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "host/desktop/file_transfer/internal/log_target.h"
#include "host/desktop/file_transfer/names.h"
#include "host/desktop/file_transfer/share_out.h"
#include "host/desktop/file_transfer/wire.h"
#include "platform/crypto/random.h"
#include "platform/log/log.h"
#include "platform/runtime/blocking_pool.h"

namespace tavric_host::file_transfer {
namespace {

namespace fs = std::filesystem;
using internal::kTarget;

// Clamps instead of wrapping, so a sum compared with a limit cannot come out small: UINT64_MAX + 1
// stays UINT64_MAX rather than becoming 0.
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
  // The umask narrows 0666, so the promoted file ends up with the permissions of an ordinarily
  // created one. O_CLOEXEC keeps the descriptor out of programs started during the upload.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return std::pair{std::move(part), fd};
}

class DiskWriter final : public UploadWriter {
 public:
  int write_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) override {
    // pwrite may take fewer bytes than asked: if 600 of 1,000 bytes at offset 5,000 go through,
    // the next pass writes the remaining 400 at 5,600.
    while (!data.empty()) {
      const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 sets no errno and makes no progress, so it is reported as EIO instead of
      // looping forever.
      if (n <= 0) return n < 0 ? errno : EIO;
      data = data.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return 0;
  }
};

// Moves `part` to `final`, or to the first numbered name free at that
// moment; a name that exists is never replaced.
std::expected<fs::path, std::pair<fs::path, std::string>> promote(const fs::path& part, const fs::path& final) {
  fs::path candidate = final;
  // During a pass n is the number to try next, not the one in candidate: the plain name is tried
  // with n = 2 and "(9999)" with n = 10,000, where one more EEXIST gives up.
  for (std::uint32_t n = 2;; ++n) {
    // The kernel checks for the name and renames in one step; a separate existence test would
    // leave a gap in which another program could take the name.
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
    const int code = errno;
    if (code != EEXIST || n > kLastNumberedName) return std::unexpected(std::pair{candidate, errno_text(code)});
    candidate = numbered_name(final, n);
  }
}

}  // namespace

fs::path incoming_dir(const fs::path& home) { return home / "Downloads" / "tavric-desktop"; }

std::shared_ptr<UploadWriter> disk_writer() {
  // DiskWriter has no members, so one instance can serve several receivers and pool threads at
  // once.
  static const auto disk = std::make_shared<DiskWriter>();
  return disk;
}

namespace internal {

// A close error has nowhere to go from here; on_done calls close() itself to learn of it.
PartFile::~PartFile() { (void)close(); }

int PartFile::close() noexcept {
  if (fd_ < 0) return 0;
  // The member is cleared before closing, so the destructor's later call returns 0 instead of
  // closing a descriptor number that may since belong to another file.
  const int fd = std::exchange(fd_, -1);
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace internal

struct FileRx::Offer {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  std::optional<DropPoint> drop;
};

// Does not wait for writes in flight: their jobs share ownership of the writer and the file and
// refer to nothing in this object.
FileRx::~FileRx() { discard("the viewer's session ended"); }

std::optional<fs::path> FileRx::part_path() const {
  if (!active_) return std::nullopt;
  return active_->part;
}

platform::runtime::Task<void> FileRx::on_frame(std::span<const std::uint8_t> message) {
  const auto parsed = parse_upload(message);
  if (!parsed) co_return;
  if (const auto* offer = std::get_if<UploadOffer>(&*parsed)) {
    on_offer(Offer{offer->id, utf8_lossy(offer->name), offer->size, offer->drop});
  } else if (const auto* chunk = std::get_if<UploadChunk>(&*parsed)) {
    co_await on_chunk(chunk->id, chunk->data);
  } else if (const auto* done = std::get_if<UploadDone>(&*parsed)) {
    co_await on_done(done->id);
  } else {
    // The message's id is not compared, so this ends whichever upload is active.
    cancel();
  }
}

bool FileRx::admitted(std::uint64_t size) const {
  if (size > kMaxUpload) {
    TAVRIC_WARN(kTarget, "file upload rejected — too large", {"size", size});
    return false;
  }
  // Only promoted uploads are counted, and reaching the byte limit exactly is allowed: with 30 GiB
  // stored, a 2 GiB offer passes and a 3 GiB one is refused, although it is below the per-file
  // limit.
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
  // A view without a positive width and height is treated like an offer without a drop point, and
  // the resolver is not asked.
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
  // The order matters: a refused offer returns before discard and leaves the running upload alone,
  // whereas a missing home folder or a failed create below comes after the older upload is gone.
  if (!admitted(offer.size)) return;
  discard("a newer upload began");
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
                   .file = std::make_shared<internal::PartFile>(made->second),
                   .id = offer.id,
                   .targeted = dir->second};
  TAVRIC_INFO(kTarget, "file upload started", {"id", std::uint64_t{offer.id}}, {"name", name}, {"size", offer.size},
              {"dir", dir->first.string()}, {"targeted", dir->second});
}

platform::runtime::Task<void> FileRx::on_chunk(std::uint32_t id, std::span<const std::uint8_t> data) {
  if (!active_ || active_->id != id) co_return;
  // Compares queued bytes, so writes still in flight count towards the declared size.
  if (saturating_add(active_->queued, data.size()) > active_->declared) {
    TAVRIC_WARN(kTarget, "file upload aborted — chunks exceed declared size", {"name", active_->name},
                {"declared", active_->declared});
    discard();
    co_return;
  }
  // Collecting finished writes first lets an earlier failure end the upload before more data is
  // queued. An empty chunk starts no job.
  if (data.empty() || !settle_finished()) co_return;
  // The lane's reader waits here while the disk is behind.
  while (active_->writing.size() >= kUploadWritesAhead) {
    co_await settle_oldest();
    // The write just settled may have failed and cleared active_, which the loop condition would
    // then dereference.
    if (!active_) co_return;
  }
  // The bytes are copied because the job can run after on_frame returned and the message is gone.
  // The offset is the queued count before this chunk: after chunks of 1,000 and 500 bytes, the
  // next one starts at 1,500.
  auto job = [writer = writer_, file = active_->file, bytes = std::vector<std::uint8_t>(data.begin(), data.end()),
              offset = active_->queued] { return writer->write_at(file->fd(), bytes, offset); };
  auto writing = platform::runtime::spawn_blocking(std::move(job));
  active_->writing.push_back(std::move(writing));
  active_->queued += data.size();
}

platform::runtime::Task<void> FileRx::settle_oldest() {
  auto oldest = std::move(active_->writing.front());
  active_->writing.pop_front();
  const auto wrote = co_await oldest;
  // An error here means the job gave no result at all; a non-zero value is the errno from
  // write_at.
  if (!wrote) {
    write_failed(wrote.error().text());
  } else if (*wrote != 0) {
    write_failed(errno_text(*wrote));
  }
}

bool FileRx::settle_finished() {
  // Stops at the first write still running, even if later ones are finished, so outcomes are taken
  // in order. active_ is tested first because write_failed in the body clears it.
  while (active_ && !active_->writing.empty() && active_->writing.front().is_finished()) {
    const auto wrote = active_->writing.front().try_join();
    active_->writing.pop_front();
    if (!wrote || !*wrote) {
      write_failed(wrote ? wrote->error().text() : "write outcome lost");
    } else if (**wrote != 0) {
      write_failed(errno_text(**wrote));
    }
  }
  return active_.has_value();
}

void FileRx::write_failed(const std::string& error) {
  TAVRIC_WARN(kTarget, "file upload write failed: " + error);
  // Passes no reason, so the warning above is not followed by a second message about the cut.
  discard();
}

platform::runtime::Task<void> FileRx::on_done(std::uint32_t id) {
  if (!active_ || active_->id != id) co_return;
  while (!active_->writing.empty()) {
    co_await settle_oldest();
    if (!active_) co_return;
  }
  // Moving the upload out makes the receiver idle whichever way the rest ends.
  Active up = std::move(*active_);
  active_.reset();
  // The writes have all settled, so closing takes the descriptor from none of them. It happens
  // before the rename so that a delayed write error keeps the file from getting its final name.
  const int close_error = up.file->close();
  std::error_code ec;
  if (up.queued != up.declared) {
    TAVRIC_WARN(kTarget, "file upload incomplete — discarding .part, not promoting to final name",
                {"written", up.queued}, {"declared", up.declared});
    fs::remove(up.part, ec);
    co_return;
  }
  if (close_error != 0) {
    TAVRIC_WARN(kTarget, "file upload write failed: " + errno_text(close_error));
    fs::remove(up.part, ec);
    co_return;
  }
  const auto final = promote(up.part, up.dir / up.name);
  if (!final) {
    TAVRIC_WARN(kTarget, "file upload: rename to " + final.error().first.string() + " failed: " + final.error().second);
    fs::remove(up.part, ec);
    co_return;
  }
  session_bytes_ = saturating_add(session_bytes_, up.declared);
  if (session_files_ != UINT32_MAX) ++session_files_;
  TAVRIC_INFO(kTarget, "file upload complete", {"path", final->string()}, {"bytes", up.declared},
              {"targeted", up.targeted});
  platform_.reveal(*final);
  if (!up.targeted) platform_.offer_pasteable(*final);
}

void FileRx::cancel() { discard("the viewer cancelled it"); }

void FileRx::discard(std::string_view why) {
  if (!active_) return;
  // A cut transfer is told once, with how far it got; the failures that end an upload say so themselves.
  if (!why.empty()) {
    TAVRIC_INFO(kTarget, "file upload cut: " + std::string(why) + "; nothing kept", {"name", active_->name},
                {"received", active_->queued}, {"declared", active_->declared});
  }
  // The name goes first; a write still running keeps the file open and ends
  // in a file no folder shows, freed with its last descriptor.
  std::error_code ec;
  std::filesystem::remove(active_->part, ec);
  active_.reset();
}

}  // namespace tavric_host::file_transfer
