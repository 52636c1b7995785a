// AppKit in the shape the host expects of it: the general pasteboard (change
// count, the types on it, strings, clearing and writing) and the current
// system cursor with the class cursors the host can compare it to.
//
// On the system these calls may raise an exception of the object runtime;
// here a test can make them raise (`ObjcException`), so the callers' guards
// are exercised. Thread-safe; scripted through `testing`:
//
//   appkit::testing::reset();
//   appkit::pasteboard_set_string("hello", appkit::kTypeString);   // change count 1
//   appkit::testing::set_pasteboard_raises(true);                  // the next calls throw
//
// A whole host process is scripted through a folder named by
// TAVRIC_SCRIPTED_DESKTOP (for browser tests of tavric-app): a file "copy"
// found there is copied as text by another application at the next
// pasteboard call (and removed), "cursor" names the current cursor while it
// exists, and "pasteboard" is rewritten with the pasteboard's text after every
// change that leaves text on it.
//
// With TAVRIC_X11_DISPLAY set, the current cursor is that X display's
// (x_cursor.h), and the pasteboard's text is its CLIPBOARD's: text (and a
// PNG image) written here is offered to its programs, and text one of them
// copies is copied here as another application's copy, once.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::mac::appkit {

inline constexpr std::string_view kTypeString = "public.utf8-plain-text";
inline constexpr std::string_view kTypePng = "public.png";
inline constexpr std::string_view kTypeTiff = "public.tiff";
inline constexpr std::string_view kTypeFileUrl = "public.file-url";

// What the object runtime raises.
class ObjcException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::int64_t pasteboard_change_count();
// The first of `types` on the pasteboard, if any.
std::optional<std::string> pasteboard_available_type(const std::vector<std::string>& types);
std::optional<std::string> pasteboard_string(std::string_view type);
// Empties the pasteboard; answers the new change count.
std::int64_t pasteboard_clear_contents();
bool pasteboard_set_string(std::string_view text, std::string_view type);
// Writes data of one type (an image, a file URL).
bool pasteboard_write_data(std::string_view type, std::vector<std::uint8_t> data);
std::optional<std::vector<std::uint8_t>> pasteboard_data(std::string_view type);
// Whether NSImage can be made from the bytes (`initWithData:` answers an
// image): here, a PNG whose first chunk is its header.
bool image_decodes(const std::vector<std::uint8_t>& bytes);

// A cursor is named by the class selector that makes it ("arrowCursor"), or
// by any other name for an application's own cursor. None: no cursor. Raises
// when scripted to.
std::optional<std::string> current_system_cursor();
// Whether NSCursor answers the selector (private ones may be missing).
bool cursor_responds_to(std::string_view selector);
// The NSCursor class method `selector`: the cursor it answers (named by the
// selector), or none. Raises when scripted to.
std::optional<std::string> class_cursor(std::string_view selector);
// A cursor's `image.TIFFRepresentation` bytes; none when the cursor has no
// image. Two cursors with the same image answer the same bytes.
std::optional<std::vector<std::uint8_t>> cursor_tiff_representation(std::string_view cursor);
// The pixels of the cursor image's CGImage (the data provider's copy); none
// when the cursor has no image.
std::optional<std::vector<std::uint8_t>> cursor_bitmap_data(std::string_view cursor);

namespace testing {
void reset();
// Every pasteboard call raises until called with false.
void set_pasteboard_raises(bool raises);
// A write the pasteboard refuses (answers false).
void set_pasteboard_writes_fail(bool fail);
// Another application copied something.
void external_copy(std::string_view type, std::vector<std::uint8_t> data);
void set_current_cursor(std::optional<std::string> selector);
void set_cursor_selectors(std::vector<std::string> selectors);
// The image a cursor shows (by default one of its own, named after it);
// none: the cursor has no image.
void set_cursor_image(const std::string& cursor, std::optional<std::vector<std::uint8_t>> image);
// The class method `selector` raises.
void set_class_cursor_raises(const std::string& selector, bool raises);
// `current_system_cursor` raises.
void set_current_cursor_raises(bool raises);
// `current_system_cursor` fails with something the object runtime never
// raises (`std::logic_error`): what a broken assertion in the caller looks like.
void set_current_cursor_faults(bool faults);
// How many TIFF representations were made since the reset.
std::uint64_t tiff_representations();
}  // namespace testing

}  // namespace platform::mac::appkit
