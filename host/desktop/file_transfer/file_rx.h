// A controlling viewer's uploads (bulk messages of kind 0xF1), streamed into
// a temporary "<name>.<hex>.part" beside the final file and promoted to the
// final name only when every declared byte came:
//
//   FileRx rx(platform);
//   co_await rx.on_frame(offer);   // 0xF1 1: id, name, size [, drop point and view size]
//   co_await rx.on_frame(chunk);   // 0xF1 2: id, data
//   co_await rx.on_frame(done);    // 0xF1 3: id -> "report (2).pdf" when "report.pdf" exists
//
// The folder is the one a drop landed on when it lies under the home folder
// outside Library and dot-folders, else the incoming folder
// (~/Downloads/tavric-desktop); with no absolute home folder every upload is
// refused. A final name is never replaced: the promotion is an exclusive
// rename, and a name taken meanwhile moves on to the next number. The
// temporary file goes with a cancel, an error, a newer offer and the end of
// the lane (the receiver's destruction). One receiver per bulk lane, used
// only by its task, one message at a time.
//
// The chunks are written on the blocking pool, each at its own offset, so
// the lane reads the next message while the disk takes the last ones. At
// most `kUploadWritesAhead` chunks are being written at once: a chunk that
// finds them all busy waits (and with it the lane's reader) for the oldest.
// A failed write ends the upload (one warning, the temporary file deleted);
// "done" waits for every write before the file is promoted. A write still
// running when its upload goes (a cancel, an error, the lane's end) finishes
// into the deleted file, which holds no name on disk by then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/task.h"

namespace tavric_host::file_transfer {

inline constexpr std::uint8_t kFileKind = 0xF1;
inline constexpr std::uint64_t kMaxUpload = 8'589'934'592;
inline constexpr std::uint32_t kSessionMaxFiles = 1'024;
inline constexpr std::uint64_t kSessionMaxBytes = 34'359'738'368;
inline constexpr std::uint32_t kLastNumberedName = 9'999;

// What uploads need of the system.
class TransferPlatform {
 public:
  virtual ~TransferPlatform() = default;
  // The home folder; none unless HOME is an absolute path.
  virtual std::optional<std::filesystem::path> home() = 0;
  // The folder shown by the window under the drop point (view coordinates),
  // or none.
  virtual std::optional<std::filesystem::path> resolve_drop_dir(double x, double y, double width, double height) = 0;
  // Puts the file on the clipboard and tells the user it can be pasted.
  virtual void offer_pasteable(const std::filesystem::path& file) = 0;
  // Shows the file in the file manager.
  virtual void reveal(const std::filesystem::path& file) = 0;
};

// Writes uploaded bytes. Called on the blocking pool, for one file several
// times at once (each call at its own offset): implementations keep no state
// that calls share unguarded, and may take as long as the disk does.
class UploadWriter {
 public:
  virtual ~UploadWriter() = default;
  // Writes all of `data` at `offset` of `fd`: 0, or the errno it failed with.
  virtual int write_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) = 0;
};
// The disk itself (pwrite).
std::shared_ptr<UploadWriter> disk_writer();

inline constexpr std::size_t kUploadWritesAhead = 4;

namespace internal {
// An upload's temporary file, open for writing; held by the receiver and by
// every write in flight, so a write never meets a closed descriptor.
class PartFile {
 public:
  explicit PartFile(int fd) noexcept : fd_(fd) {}
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  int fd() const noexcept { return fd_; }
  // Closes it now: 0, or the errno (a delayed write error shows here).
  int close() noexcept;

 private:
  int fd_;
};
}  // namespace internal

// $HOME/Downloads/tavric-desktop.
std::filesystem::path incoming_dir(const std::filesystem::path& home);

class FileRx {
 public:
  explicit FileRx(TransferPlatform& platform, std::shared_ptr<UploadWriter> writer = disk_writer())
      : platform_(platform), writer_(std::move(writer)) {}
  ~FileRx();
  FileRx(const FileRx&) = delete;
  FileRx& operator=(const FileRx&) = delete;

  // One whole bulk message starting with 0xF1; short or unknown ones are
  // ignored. A chunk returns once its write started; it waits first while
  // `kUploadWritesAhead` writes are running. A "done" returns once the file
  // was promoted or discarded.
  platform::runtime::Task<void> on_frame(std::span<const std::uint8_t> message);
  // Ends the upload in progress, deleting its temporary file.
  void cancel();

  std::uint64_t session_bytes() const noexcept { return session_bytes_; }
  std::uint32_t session_files() const noexcept { return session_files_; }
  // The temporary file of the upload in progress.
  std::optional<std::filesystem::path> part_path() const;

 private:
  struct Active {
    std::filesystem::path part;
    std::filesystem::path dir;
    std::string name;
    // Bytes handed to the writer, settled or not.
    std::uint64_t queued = 0;
    std::uint64_t declared = 0;
    std::shared_ptr<internal::PartFile> file;
    // The writes not yet settled, oldest first: 0 or the errno each.
    std::deque<platform::runtime::JoinHandle<int>> writing;
    std::uint32_t id = 0;
    bool targeted = false;
  };
  struct Offer;

  void on_offer(const Offer& offer);
  platform::runtime::Task<void> on_chunk(std::uint32_t id, std::span<const std::uint8_t> data);
  platform::runtime::Task<void> on_done(std::uint32_t id);
  // Waits for the oldest write in flight; a failed one ends the upload.
  platform::runtime::Task<void> settle_oldest();
  // Takes the outcomes of the writes that finished, oldest first, without
  // waiting; false when one failed (the upload is then gone).
  bool settle_finished();
  // Ends the upload after a failed write.
  void write_failed(const std::string& error);
  bool admitted(std::uint64_t size) const;
  // The folder and whether it came from the drop target; none when there is
  // no home folder.
  std::optional<std::pair<std::filesystem::path, bool>> choose_dir(const Offer& offer);
  // Ends the upload in progress and deletes its temporary file; a reason
  // logs the cut, with the file's name and how much of it came.
  void discard(std::string_view why = {});

  TransferPlatform& platform_;
  std::shared_ptr<UploadWriter> writer_;
  std::optional<Active> active_;
  std::uint64_t session_bytes_ = 0;
  std::uint32_t session_files_ = 0;
};

}  // namespace tavric_host::file_transfer
