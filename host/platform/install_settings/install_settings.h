// The small-file routines every host state file goes through: reading a file
// that may be absent, a private temporary file beside its target, the
// create-once store (the first text written under a name stays), and a
// whole-file replacement that a crash at any point leaves old or new, never
// torn.
//
//   auto text = install_settings::load_or_create(dir / "node.key", [] { return make_key_text(); });
//   if (auto r = install_settings::replace_private(dir / "sessions", lines); !r) log(r.error().message);
//
// Every file written here is owner read/write only (0600) from the moment it
// exists; its folder is created (mode 0777 before the umask) when missing.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavric_host::install_settings {

struct Error {
  std::string message;  // "read <path>: <cause>", "save <path>: <cause>", ...
};
template <typename T>
using Result = std::expected<T, Error>;

// The file's whole text; nothing when it does not exist. Any other failure,
// text that is not UTF-8 included, fails with "read <path>".
Result<std::optional<std::string>> read_optional(const std::filesystem::path& path);

// A new owner-only file beside its target, holding bytes that are already on
// the disk (flushed). Removed when dropped unless it was moved into place.
class PrivateTempFile {
 public:
  PrivateTempFile(PrivateTempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateTempFile& operator=(PrivateTempFile&&) = delete;
  PrivateTempFile(const PrivateTempFile&) = delete;
  ~PrivateTempFile();

  const std::filesystem::path& path() const noexcept { return path_; }
  // Moves the file over `target`, replacing what is there, and flushes the
  // folder so the move itself survives a crash.
  Result<void> persist_replace(const std::filesystem::path& target);
  // Moves the file to `target` only if nothing is there yet. Fails with
  // `exists` set when another writer got there first.
  struct NoClobber {
    bool exists = false;
    Error error;
  };
  std::expected<void, NoClobber> persist_noclobber(const std::filesystem::path& target);

 private:
  friend Result<PrivateTempFile> private_temp_file(const std::filesystem::path&, std::string_view);
  explicit PrivateTempFile(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// ".tmp" and six random letters and digits in the target's folder, created
// exclusively with mode 0600, holding `bytes`.
Result<PrivateTempFile> private_temp_file(const std::filesystem::path& target, std::string_view bytes);

// The text of the file at `path`, or, when it does not exist, the text
// `create` makes, written there without ever replacing a file another writer
// created meanwhile (then that writer's text is returned).
Result<std::string> load_or_create(const std::filesystem::path& path,
                                   const std::function<Result<std::string>()>& create);

// Replaces the file at `path` with `bytes` through a private temporary file,
// a flush, a rename and a flush of the folder. The file is 0600 afterwards.
Result<void> replace_private(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tavric_host::install_settings
