#include "host/platform/consent_prompt/consent_prompt.h"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/mac/localauthentication/localauthentication.h"
#include "platform/mac/tools/tools.h"

namespace tavric_host::consent_prompt {

namespace {

namespace tools = ::platform::mac::tools;
namespace la = ::platform::mac::localauthentication;
using consent::ConsentMode;

constexpr std::string_view kTarget = "tavric_host::consent_prompt";

// The alert of the linking flow, run by osascript in its JavaScript mode:
// argv[0] is the message, argv[1] (when present) the visitor's e-mail, which
// adds the "Link this computer" choice. It prints the owner's choice.
constexpr std::string_view kAlertScript = R"JXA(ObjC.import('AppKit');
function run(argv) {
  var app = $.NSApplication.sharedApplication;
  app.setActivationPolicy($.NSApplicationActivationPolicyAccessory);
  var alert = $.NSAlert.alloc.init;
  alert.alertStyle = $.NSAlertStyleWarning;
  alert.messageText = 'Tavric Desktop \u2014 Remote access';
  alert.informativeText = argv[0];
  var always = alert.addButtonWithTitle('Always allow');
  always.keyEquivalent = '';
  alert.addButtonWithTitle('Allow once');
  var no = alert.addButtonWithTitle('No');
  no.keyEquivalent = '\r';
  var box = null;
  if (argv.length > 1) {
    var label = $.NSTextField.wrappingLabelWithString(
        'Always allow also adds this computer to My Devices for ' + argv[1] + '.');
    label.preferredMaxLayoutWidth = 360;
    var height = label.fittingSize.height;
    label.frame = $.NSMakeRect(20, 0, 360, height);
    ObjC.registerSubclass({
      name: 'TavricDeviceLinkAccessory',
      methods: {
        'toggle:': {
          types: ['void', ['id']],
          implementation: function (sender) { label.hidden = sender.state !== $.NSControlStateValueOn; }
        }
      }
    });
    var target = $.TavricDeviceLinkAccessory.alloc.init;
    box = $.NSButton.checkboxWithTitleTargetAction('Link this computer', target, 'toggle:');
    box.state = $.NSControlStateValueOn;
    box.frame = $.NSMakeRect(0, height + 6, 380, 22);
    var view = $.NSView.alloc.initWithFrame($.NSMakeRect(0, 0, 380, height + 28));
    view.addSubview(box);
    view.addSubview(label);
    alert.accessoryView = view;
  }
  app.activateIgnoringOtherApps(true);
  var chosen = alert.runModal;
  if (chosen === $.NSAlertFirstButtonReturn) {
    return box !== null && box.state === $.NSControlStateValueOn ? 'always-link' : 'always';
  }
  if (chosen === $.NSAlertSecondButtonReturn) return 'once';
  return 'no';
})JXA";

std::string applescript_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The owner's choice in the dialog.
struct Choice {
  bool always = false;
  bool link_device = false;
};

std::optional<Choice> read_choice(std::string_view answer, bool offer_link) {
  if (answer == "once" || answer == "Allow once") return Choice{};
  if (answer == "always" || answer == "Always allow") return Choice{.always = true};
  if (answer == "always-link" && offer_link) return Choice{.always = true, .link_device = true};
  return std::nullopt;
}

// The note both dialogs add when the account is remembered by its provider.
constexpr std::string_view kRemembers = "\n\nAlways allow remembers access for this account.";

bool remembers_account(std::string_view provider, bool offer_link) { return offer_link || provider == "velid"; }

// The owner's confirmation of a choice, then the outcome.
consent::ConsentOutcome confirmed(const Choice& choice, std::string_view email, ConsentMode mode) {
  std::string reason =
      choice.link_device ? "approve remote access and link this computer to " : "approve remote access for ";
  reason += email;
  if (!biometric_ok(reason)) return consent::Deny{};
  return consent::Allow{.always = choice.always, .mode = mode, .audio = false, .link_device = choice.link_device};
}

std::vector<std::string> dialog_args(std::string message, std::string_view email, std::string_view provider,
                                     bool offer_link) {
  if (remembers_account(provider, offer_link)) {
    message += kRemembers;
    std::vector<std::string> args{"-l", "JavaScript", "-e", std::string(kAlertScript), "--", std::move(message)};
    if (offer_link) args.emplace_back(email);
    return args;
  }
  std::string script = "return button returned of (display dialog " + applescript_literal(message) + " with title \"" +
                       std::string(kTitle) +
                       "\" buttons {\"No\", \"Allow once\", \"Always allow\"} default button \"No\" "
                       "cancel button \"No\" with icon caution)";
  return {"-e", std::move(script)};
}

}  // namespace

std::string prompt_message(std::string_view email, std::string_view provider, std::string_view address,
                           std::string_view location, ConsentMode mode) {
  std::string where(address);
  if (!location.empty()) {
    where += " \u00b7 ";
    where += location;
  }
  const std::string_view phrase = mode == ConsentMode::Control ? "connect and take CONTROL of this machine"
                                                               : "connect and VIEW this machine's screen";
  std::string message(email);
  message += " (via ";
  message += provider;
  message += ") from ";
  message += where;
  message += " wants to ";
  message += phrase;
  message += ".\n\nApprove only if you recognise this. You'll confirm with Touch ID or your Mac password.";
  return message;
}

bool biometric_ok(std::string_view reason, std::chrono::milliseconds wait) {
  struct Reply {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> ok;
  };
  // Shared with the reply, which may come after this has given up.
  auto reply = std::make_shared<Reply>();
  auto started = la::evaluate_policy(la::kDeviceOwnerAuthentication, reason, [reply](bool ok, const std::string&) {
    {
      std::lock_guard lock(reply->mu);
      reply->ok = ok;
    }
    reply->cv.notify_all();
  });
  if (!started) {
    TAVRIC_WARN(kTarget, "consent: LocalAuthentication raised", {"error", started.error()});
    return false;
  }
  std::unique_lock lock(reply->mu);
  reply->cv.wait_for(lock, wait, [&] { return reply->ok.has_value(); });
  return reply->ok.value_or(false);
}

consent::ConsentOutcome show_consent_prompt(std::string_view email, std::string_view provider, std::string_view address,
                                            std::string_view location, ConsentMode mode, bool offer_link) {
  const std::string message = prompt_message(email, provider, address, location, mode);
  auto ran = tools::run_tool(tools::Tool::osascript, dialog_args(message, email, provider, offer_link));
  if (!ran) {
    TAVRIC_WARN(kTarget, "consent: the dialog could not be shown", {"error", ran.error()});
    return consent::Deny{};
  }
  // "No" cancels the dialog, which ends osascript with an error status.
  if (!ran->success()) return consent::Deny{};
  const auto choice = read_choice(trim(ran->out), offer_link);
  if (!choice) return consent::Deny{};
  return confirmed(*choice, email, mode);
}

consent::ConsentOutcome show_shell_consent_prompt(const ShellDialog& dialog, std::string_view email,
                                                  std::string_view provider, std::string_view address,
                                                  std::string_view location, ConsentMode mode, bool offer_link,
                                                  std::chrono::milliseconds wait) {
  ShellQuestion question{.title = std::string(kTitle),
                         .message = prompt_message(email, provider, address, location, mode),
                         .choices = {std::string(kNo), std::string(kAllowOnce), std::string(kAlwaysAllow)},
                         .option = std::nullopt};
  if (remembers_account(provider, offer_link)) question.message += kRemembers;
  if (offer_link) {
    question.message +=
        "\n\nAlways allow with \u201cLink this computer\u201d ticked also adds this computer to My "
        "Devices for ";
    question.message += email;
    question.message += '.';
    question.option = std::string(kLinkOption);
  }
  if (!dialog) {
    TAVRIC_WARN(kTarget, "consent: the dialog could not be shown", {"error", "no desktop shell asks the owner"});
    return consent::Deny{};
  }
  auto reply = dialog(question, wait);
  if (!reply) {
    TAVRIC_WARN(kTarget, "consent: the dialog could not be shown", {"error", reply.error()});
    return consent::Deny{};
  }
  if (!*reply) {
    TAVRIC_INFO(kTarget, "consent: the owner did not answer in time — denying",
                {"wait_s", std::chrono::duration_cast<std::chrono::seconds>(wait).count()});
    return consent::Deny{};
  }
  const ShellReply& answer = **reply;
  Choice choice;
  if (answer.choice == kAlwaysAllow) {
    choice = Choice{.always = true, .link_device = offer_link && answer.option};
  } else if (answer.choice != kAllowOnce) {
    return consent::Deny{};
  }
  return confirmed(choice, email, mode);
}

consent::ConsentOutcome ask_owner(const ShellDialog& dialog, std::string_view email, std::string_view provider,
                                  std::string_view address, std::string_view location, ConsentMode mode,
                                  bool offer_link) {
  std::error_code ec;
  if (std::filesystem::exists(tools::path(tools::Tool::osascript), ec)) {
    return show_consent_prompt(email, provider, address, location, mode, offer_link);
  }
  return show_shell_consent_prompt(dialog, email, provider, address, location, mode, offer_link);
}

}  // namespace tavric_host::consent_prompt
