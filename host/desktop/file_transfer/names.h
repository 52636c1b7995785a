// The file names and folders an upload may use: the viewer's name cut down
// to one safe component, the numbered names tried when the name is taken,
// the temporary file's name, a document address turned into a path, and
// whether a folder a drop points at may receive uploads.
//
//   sanitize_upload_name("../../etc/passwd");          // "passwd"
//   numbered_name("/d/report.pdf", 3);                 // "/d/report (3).pdf"
//   drop_dir_allowed("/home/a/Library/LaunchAgents", "/home/a");  // false
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavric_host::file_transfer {

inline constexpr std::string_view kFallbackName = "tavric-upload";

// Bytes as UTF-8, each invalid sequence (and NUL, which no file name can
// hold) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool valid_utf8(std::string_view bytes);
// The part after the last "/" or "\", without leading dots, trimmed; the
// fallback name when that leaves nothing or "..".
std::string sanitize_upload_name(std::string_view name);
// `path` with " (n)" after its stem: "report (2).pdf", "notes (2)"; a stem
// that is not UTF-8 becomes "file", an extension that is not is left off.
std::filesystem::path numbered_name(const std::filesystem::path& path, std::uint32_t n);
// "<name>.<16 hex digits>.part".
std::string part_name(std::string_view name, std::uint64_t random);
// A document's address as a path: "file://" dropped and %XX decoded (a "%"
// without two hex digits is kept); any other text is taken as a path.
std::string document_path(std::string_view document);
// A drop target may receive uploads only when it lies under the home folder
// (after symbolic links) and no folder on the way is "Library" or hidden (a
// dot-folder): those hold what the system and programs run or read.
bool drop_dir_allowed(const std::filesystem::path& dir, const std::filesystem::path& home);
// The last path component as UTF-8, else "file".
std::string display_name(const std::filesystem::path& path);

}  // namespace tavric_host::file_transfer
