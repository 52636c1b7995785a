// A controlling viewer's uploads (bulk messages of kind 0xF1), streamed into
// a temporary "<name>.<hex>.part" beside the final file and promoted to the
// final name only when every declared byte came:
//
//   FileRx rx(platform);
//   rx.on_frame(offer);   // 0xF1 1: id, name, size [, drop point and view size]
//   rx.on_frame(chunk);   // 0xF1 2: id, data
//   rx.on_frame(done);    // 0xF1 3: id -> "report (2).pdf" when "report.pdf" exists
//
// The folder is the one a drop landed on when it lies under the home folder
// outside Library and dot-folders, else the incoming folder
// (~/Downloads/tavric-desktop); with no absolute home folder every upload is
// refused. A final name is never replaced: the promotion is an exclusive
// rename, and a name taken meanwhile moves on to the next number. The
// temporary file goes with a cancel, an error, a newer offer and the end of
// the lane (the receiver's destruction). One receiver per bulk lane, used
// only by its task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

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

// $HOME/Downloads/tavric-desktop.
std::filesystem::path incoming_dir(const std::filesystem::path& home);

class FileRx {
 public:
  explicit FileRx(TransferPlatform& platform) : platform_(platform) {}
  ~FileRx();
  FileRx(const FileRx&) = delete;
  FileRx& operator=(const FileRx&) = delete;

  // One whole bulk message starting with 0xF1; short or unknown ones are
  // ignored.
  void on_frame(std::span<const std::uint8_t> message);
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
    std::uint64_t written = 0;
    std::uint64_t declared = 0;
    int fd = -1;
    std::uint32_t id = 0;
    bool targeted = false;
  };
  struct Offer;

  void on_offer(const Offer& offer);
  void on_chunk(std::uint32_t id, std::span<const std::uint8_t> data);
  void on_done(std::uint32_t id);
  bool admitted(std::uint64_t size) const;
  // The folder and whether it came from the drop target; none when there is
  // no home folder.
  std::optional<std::pair<std::filesystem::path, bool>> choose_dir(const Offer& offer);
  void discard();

  TransferPlatform& platform_;
  std::optional<Active> active_;
  std::uint64_t session_bytes_ = 0;
  std::uint32_t session_files_ = 0;
};

}  // namespace tavric_host::file_transfer
