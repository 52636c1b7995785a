// The general pasteboard as clipboard sync uses it. Every call runs inside a
// guard for the object runtime's exceptions: a raised call counts as failed
// (change count 0, no text, a write that did not happen) and is never logged.
//
//   if (!os::write_text("abc")) { /* the pasteboard refused it */ }
//   std::optional<std::string> text = os::read_text();  // none while a file is copied
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavric_host::clipboard::os {

// The pasteboard's change count; 0 when the call raises.
std::int64_t change_count();
// The plain text on the pasteboard; none when there is none, when the
// pasteboard offers a file reference (a copied file is never sent as its
// name), or when the call raises.
std::optional<std::string> read_text();
// Replaces the pasteboard's contents with `text`; true when it took it.
bool write_text(std::string_view text);
// Replaces the contents with the image when the platform decodes it; true
// when it did.
bool write_image(const std::vector<std::uint8_t>& bytes);
// Replaces the contents with a reference to the file at `path` (bytes that
// are not UTF-8 become U+FFFD).
void write_file_url(std::string_view path);

}  // namespace tavric_host::clipboard::os
