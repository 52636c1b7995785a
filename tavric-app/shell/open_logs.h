// "Open logs" of the host window: the newest log file shown in the file
// manager, else the log folder opened, else a sentence saying why not.
//
//   if (auto r = support::host_ui_open_logs(app); !r) reply.reject(r.error());
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/shell/app.h"

namespace tavric_app::support {

// The host's log file (the configured one when it exists, else the newest
// "tavric-desktop" daily file), else the newest "tavric-tray" daily file.
std::optional<std::filesystem::path> newest_log(const std::filesystem::path& folder,
                                                const std::optional<std::filesystem::path>& override_file);

std::expected<void, std::string> host_ui_open_logs(const ::platform::shell::App& app);

}  // namespace tavric_app::support
