// The update window's side of a pending update prompt: what the page shows
// (`update_info`) and how its answer reaches the prompt that waits for it
// (`deliver`). Until the updater is in the program no prompt is ever
// pending, and an interactive check says so.
//
//   if (auto info = updater::update_info()) show(*info);
//   updater::update_decision(info->attempt, "install");
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "platform/shell/app.h"

namespace tavric_app::updater {

enum class Choice { Install, Later, Skip };
struct Ready {};
using Event = std::variant<Choice, Ready>;

struct UpdateInfo {
  std::uint64_t attempt = 0;
  std::string version;
  std::string current;
  std::string notes;
  bool preview = false;
};

std::string to_json(const UpdateInfo& info);

// A copy of the pending prompt; nothing when none is pending.
std::optional<UpdateInfo> update_info();
// Hands `event` to the pending prompt when its attempt is `attempt`;
// otherwise nothing happens.
void deliver(std::uint64_t attempt, Event event);
// "install", "later" and "skip" are delivered; anything else is ignored.
void update_decision(std::uint64_t attempt, const std::string& choice);
// Starts an interactive check on a thread of its own and returns at once.
void check_interactive(const ::platform::shell::App& app);

namespace testing {
// Makes `info` the pending prompt; its events go to `sink`.
void set_pending(UpdateInfo info, std::function<void(Event)> sink);
void clear_pending();
}  // namespace testing

}  // namespace tavric_app::updater
