// The access routes a viewer can reach the host by, as the desktop settings
// name them: the local network ("lan") and the edge ("edge").
#pragma once

#include <string_view>

namespace tavric_tray_ipc {

enum class Route { lan, edge };

constexpr std::string_view to_string(Route r) { return r == Route::lan ? "lan" : "edge"; }

}  // namespace tavric_tray_ipc
