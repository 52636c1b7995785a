// The program's own page commands: the one handler the shell calls for
// every page call that passed the permission check. Thirty-nine names,
// matched exactly; arguments are read in each command's order and the first
// that fails is the reply. Synchronous commands answer before the handler
// returns (on the shell's main thread); asynchronous ones run their work on
// the blocking pool of the shell's runtime and answer when it ends.
//
//   builder.invoke_handler([](Invocation call) { handle_page_call(std::move(call)); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/runtime/task.h"
#include "platform/shell/bridge.h"

namespace tavric_app::shell {

class PageArgs;

// A command's result: the JSON text of the answer, or the failure sentence.
using Outcome = std::expected<std::string, std::string>;
// Work for the blocking pool, with its arguments already read.
using PageJob = std::function<Outcome()>;
// Work that awaits the host itself (its locks, its stores) on the command's
// own task instead of holding a blocking thread.
using PageTask = std::function<::platform::runtime::Task<Outcome>()>;

struct SyncCommand {
  std::string_view name;
  Outcome (*body)(const PageArgs& args);
};
struct AsyncCommand {
  std::string_view name;
  // Reads the arguments; the job does the rest. A command whose work is a
  // task has no `prepare` and reads its arguments in `prepare_task`.
  std::expected<PageJob, std::string> (*prepare)(const PageArgs& args);
  std::expected<PageTask, std::string> (*prepare_task)(const PageArgs& args) = nullptr;
};

// The tables, in the order the pages' reference lists them.
std::span<const SyncCommand> sync_commands();
std::span<const AsyncCommand> async_commands();

// Takes over `call` and answers it when its name is in the table (true);
// leaves it alone otherwise (false).
bool dispatch_page_command(::platform::shell::Invocation& call);
// The invoke handler: a name not in the table is refused as the shell does,
// "Command <name> not found".
void handle_page_call(::platform::shell::Invocation call);

// What the permission commands ask of the system (unset: granted).
struct PermissionChecks {
  std::function<bool()> has_screen_recording;
  std::function<bool()> ensure_screen_recording;
  std::function<bool()> has_accessibility;
  std::function<bool()> request_accessibility;
};
void set_permission_checks(PermissionChecks checks);
const PermissionChecks& permission_checks();

// What the update window's commands reach: the updater's pending prompt
// (unset: none is ever pending, and an interactive check says the updater is
// not part of this build).
struct UpdateCommands {
  // The pending prompt as the page reads it ("attempt", "version", …); nothing when none is pending.
  std::function<std::optional<std::string>()> pending_json;
  // "install", "later" or "skip" for the prompt of `attempt`; anything else is ignored.
  std::function<void(std::uint64_t attempt, const std::string& choice)> decide;
  // The page of `attempt` is showing its prompt.
  std::function<void(std::uint64_t attempt)> ready;
  // Starts an interactive check and returns at once.
  std::function<void()> check_interactive;
};
void set_update_commands(UpdateCommands commands);
const UpdateCommands& update_commands();

}  // namespace tavric_app::shell
