// The system cursor on a real X display (TAVRIC_X11_DISPLAY): the pointer's
// XFixes cursor, named by the class cursor of the same shape when its name is
// one the cursor themes and toolkits use ("xterm" and "text" are the I-beam),
// else by "x11:" and its own name, with its image as the bitmap. An unnamed
// cursor goes by the core cursor font glyph its image is (an xterm without a
// cursor theme shows the "xterm" glyph).
#pragma once

#include <optional>
#include <string_view>

namespace platform::mac::appkit::x_cursor {

// The NSCursor class selector an X cursor named `name` looks like; none for
// a name no class cursor matches.
std::optional<std::string_view> selector_for(std::string_view name) noexcept;

// What X cursors without a class cursor are called: this, then their name.
inline constexpr std::string_view kOwnPrefix = "x11:";

}  // namespace platform::mac::appkit::x_cursor
