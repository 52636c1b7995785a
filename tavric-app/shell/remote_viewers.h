// The tray's "Remote viewers…": the owner sees the remote accounts approved
// on this computer (the always-allow list, with how long each approval
// lasts) in a question of the shell, one "Revoke …" button per account and
// "Close". A chosen revocation takes the host's own path, the one the
// settings page's "revoke_paired" takes: the approval and the account's
// grants go, and a viewer of that account watching now is disconnected.
//
//   workers.start("tray-viewers", [] { manage_remote_viewers(live_viewer_desk()); });
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/types.h"
#include "tray-ipc/status.h"

namespace tavric_app::shell {

inline constexpr std::string_view kViewersTitle = "Tavric Desktop \u2014 Remote viewers";
inline constexpr std::string_view kViewersClose = "Close";
// How long the list stays up unanswered before it is taken down.
inline constexpr std::chrono::minutes kViewersWait{10};

// What the list works with: the program's, or fakes in tests.
struct ViewerDesk {
  std::function<std::vector<tavric_tray_ipc::ApprovedAccount>()> list;
  std::function<std::expected<std::optional<::platform::shell::ChoiceAnswer>, std::string>(
      const ::platform::shell::ChoiceDialog&)>
      ask;
  std::function<std::expected<void, std::string>(const tavric_tray_ipc::ApprovedAccount&)> revoke;
  std::function<void(const std::string& message)> tell;
};

// The list as a question: "Close" first, then "Revoke <who>" per account in
// the list's order.
::platform::shell::ChoiceDialog viewers_question(const std::vector<tavric_tray_ipc::ApprovedAccount>& accounts);
// The button that revokes `account`: its e-mail, else provider and subject,
// with the provider named.
std::string revoke_label(const tavric_tray_ipc::ApprovedAccount& account);

// Shows the list once and carries out the owner's choice; blocks for as long
// as the question is up (a worker thread's job).
void manage_remote_viewers(const ViewerDesk& desk);

// The program's: the host's approved accounts and revocation, the running
// shell's question and information dialogs.
ViewerDesk live_viewer_desk();

}  // namespace tavric_app::shell
