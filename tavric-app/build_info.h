// The build information line: program version and source revision, fixed
// when the program is built.
#pragma once

#include <string_view>

namespace tavric_app {
std::string_view build_info_line() noexcept;
}
