// Why the host engine is not serving, for the tray and the host window: one
// process-wide text behind a lock, empty while nothing is wrong. The set-up
// hook writes a mode-selection failure, the host engine its start and serving
// failures; every write replaces the whole text.
#pragma once

#include <optional>
#include <string>

namespace tavric_app {

// The text now; nothing when the host has no failure to show.
std::optional<std::string> serve_error();
// Replaces the text (nothing clears it). A poisoned lock writes nothing.
void set_serve_error(std::optional<std::string> text);

}  // namespace tavric_app
