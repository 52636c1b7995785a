// Names the calling thread as the system shows it (Linux keeps 15 bytes).
#pragma once

#include <string>
#include <string_view>

namespace platform::runtime::internal {
// The name cut to what the kernel keeps, never inside a UTF-8 sequence.
std::string kernel_thread_name(std::string_view name);
void set_current_thread_name(std::string_view name);
}  // namespace platform::runtime::internal
