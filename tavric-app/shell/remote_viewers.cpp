#include "tavric-app/shell/remote_viewers.h"

#include <future>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/log/log.h"
#include "tavric-app/shell/dispatch.h"
#include "tavric-app/shell/permissions.h"
#include "tavric-app/shell/platform.h"

namespace tavric_app::shell {

namespace {

namespace ps = ::platform::shell;
namespace ipc = tavric_tray_ipc;

// A page command the tray shares with the settings page, answered on this
// thread once it is done: (ok, body).
std::pair<bool, std::string> page_command(std::string name, std::string args_json) {
  auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto done = answered->get_future();
  ps::Reply reply(name, [answered](bool ok, std::string body) { answered->set_value({ok, std::move(body)}); });
  handle_page_call(ps::Invocation{.name = std::move(name),
                                  .args_json = std::move(args_json),
                                  .window = "tray",
                                  .origin = std::string(kPageOrigin),
                                  .reply = std::move(reply)});
  return done.get();
}

std::vector<ipc::ApprovedAccount> listed_accounts() {
  auto [ok, body] = page_command("list_paired", "{}");
  std::vector<ipc::ApprovedAccount> out;
  if (!ok) {
    TAVRIC_WARN("tavric_app", "the approved accounts could not be listed", {"error", body});
    return out;
  }
  const auto list = nlohmann::json::parse(body, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& a : list) {
    if (!a.is_object()) continue;
    out.push_back({.email = a.value("email", ""),
                   .provider = a.value("provider", ""),
                   .subject = a.value("subject", ""),
                   .status = a.value("status", "")});
  }
  return out;
}

std::string who(const ipc::ApprovedAccount& account) {
  return account.email.empty() ? account.provider + ":" + account.subject : account.email;
}

}  // namespace

std::string revoke_label(const ipc::ApprovedAccount& account) {
  return "Revoke " + who(account) + " (" + account.provider + ")";
}

ps::ChoiceDialog viewers_question(const std::vector<ipc::ApprovedAccount>& accounts) {
  ps::ChoiceDialog dialog{.title = std::string(kViewersTitle),
                          .message = {},
                          .choices = {std::string(kViewersClose)},
                          .option = std::nullopt};
  if (accounts.empty()) {
    dialog.message = "No remote viewer is approved on this computer.";
    return dialog;
  }
  dialog.message = "Remote viewers approved on this computer:";
  for (const auto& a : accounts) {
    dialog.message += "\n\u2022 " + who(a) + " (" + a.provider + ") \u2014 " + a.status;
    dialog.choices.push_back(revoke_label(a));
  }
  dialog.message += "\n\nRevoking an account disconnects it now and asks the owner again next time.";
  return dialog;
}

void manage_remote_viewers(const ViewerDesk& desk) {
  const std::vector<ipc::ApprovedAccount> accounts = desk.list();
  auto answer = desk.ask(viewers_question(accounts));
  if (!answer) {
    TAVRIC_WARN("tavric_app", "the remote viewers could not be shown", {"error", answer.error()});
    return;
  }
  // Closed, left unanswered, or "Close": nothing changes.
  if (!*answer || !(*answer)->choice || *(*answer)->choice == 0 || *(*answer)->choice > accounts.size()) return;
  const ipc::ApprovedAccount& account = accounts[*(*answer)->choice - 1];
  TAVRIC_INFO("tavric_app", "the owner revokes a remote viewer", {"provider", account.provider},
              {"email", account.email});
  if (auto revoked = desk.revoke(account); !revoked) {
    desk.tell("Couldn't revoke " + who(account) + ": " + revoked.error());
    return;
  }
  desk.tell(who(account) + " can no longer connect without asking you again.");
}

ViewerDesk live_viewer_desk() {
  return ViewerDesk{
      .list = [] { return listed_accounts(); },
      .ask = [](const ps::ChoiceDialog& dialog) -> std::expected<std::optional<ps::ChoiceAnswer>, std::string> {
        auto app = platform::app();
        if (!app) return std::unexpected(std::string("The desktop shell is not running."));
        auto answer = app->ask(dialog, kViewersWait);
        if (!answer) return std::unexpected(std::move(answer.error().message));
        return *answer;
      },
      // The settings page's command, so the tray and the page revoke alike.
      .revoke = [](const ipc::ApprovedAccount& account) -> std::expected<void, std::string> {
        const nlohmann::json args{{"provider", account.provider}, {"subject", account.subject}};
        auto [ok, body] = page_command("revoke_paired", args.dump());
        if (!ok) return std::unexpected(std::move(body));
        return {};
      },
      .tell = [](const std::string& message) { platform::show_info(std::string(kViewersTitle), message); },
  };
}

}  // namespace tavric_app::shell
