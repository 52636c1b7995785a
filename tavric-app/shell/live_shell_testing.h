// Tests only: a headless shell whose loop runs on a thread of its own, with
// its application handle stored for the platform services, so code that
// asks the owner (dialogs, the file chooser) runs as it does in the program.
//
//   LiveShell live;                     // the loop is up when this returns
//   live.shell.answer_message(true);    // the next confirmation's answer
//   EXPECT_TRUE(host_ui::set_access(false));
#pragma once

#include <future>
#include <optional>
#include <string>

#include "platform/runtime/thread.h"
#include "platform/shell/builder.h"
#include "platform/shell/headless/headless.h"
#include "tavric-app/shell/platform.h"

namespace tavric_app::shell {

class LiveShell {
 public:
  explicit LiveShell(::platform::shell::Builder builder = ::platform::shell::Builder("dev.tavric.live-shell"))
      : builder_(std::move(builder)) {
    std::promise<::platform::shell::App> up;
    std::future<::platform::shell::App> app = up.get_future();
    builder_.plugin(::platform::shell::Plugin::dialogs)
        .plugin(::platform::shell::Plugin::clipboard)
        .plugin(::platform::shell::Plugin::notifications)
        .setup([&up](::platform::shell::App& a) -> std::expected<void, std::string> {
          platform::testing::forget_app();
          platform::set_app(a);
          up.set_value(a);
          return {};
        })
        .on_run_event([](::platform::shell::App&, ::platform::shell::RunEvent& e) {
          if (auto* q = std::get_if<::platform::shell::run_event::ExitRequested>(&e); q && !q->code) q->prevent = true;
        });
    loop_ = ::platform::runtime::spawn_thread("live-shell", [this] { (void)builder_.run(shell); });
    app_.emplace(app.get());
  }
  ~LiveShell() {
    (void)app_->exit(0);
    (void)loop_.join();
    platform::testing::forget_app();
  }
  LiveShell(const LiveShell&) = delete;
  LiveShell& operator=(const LiveShell&) = delete;

  const ::platform::shell::App& app() const { return *app_; }

  ::platform::shell::headless::HeadlessShell shell;

 private:
  ::platform::shell::Builder builder_;
  std::optional<::platform::shell::App> app_;
  ::platform::runtime::Thread<void> loop_;
};

}  // namespace tavric_app::shell
