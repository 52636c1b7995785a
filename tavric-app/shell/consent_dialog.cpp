#include "tavric-app/shell/consent_dialog.h"

#include <string>
#include <utility>

#include "platform/log/log.h"
#include "tavric-app/shell/platform.h"

namespace tavric_app::shell {

namespace cp = tavric_host::consent_prompt;

cp::ShellDialog consent_dialog() {
  return [](const cp::ShellQuestion& question,
            std::chrono::milliseconds wait) -> std::expected<std::optional<cp::ShellReply>, std::string> {
    auto app = platform::app();
    if (!app) return std::unexpected(std::string("The desktop shell is not running."));
    TAVRIC_INFO("tavric_app", "consent asked in the shell", {"message", question.message},
                {"wait_s", std::chrono::duration_cast<std::chrono::seconds>(wait).count()});
    auto answer = app->ask(::platform::shell::ChoiceDialog{.title = question.title,
                                                           .message = question.message,
                                                           .choices = question.choices,
                                                           .option = question.option},
                           wait);
    if (!answer) return std::unexpected(std::move(answer.error().message));
    if (!*answer) return std::optional<cp::ShellReply>();
    const auto& [choice, option] = **answer;
    cp::ShellReply reply{.choice = {}, .option = option};
    if (choice && *choice < question.choices.size()) reply.choice = question.choices[*choice];
    TAVRIC_INFO("tavric_app", "consent answered in the shell", {"choice", reply.choice}, {"option", reply.option});
    return std::optional<cp::ShellReply>(std::move(reply));
  };
}

}  // namespace tavric_app::shell
