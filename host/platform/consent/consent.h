// What the Mac's owner is asked when a remote viewer wants in, and the slot
// of the handler that asks. The host start installs the handler once when it
// starts serving; it is never replaced, so a handler installed earlier (a
// test's, or the first serving run's) stays.
//
//   consent::HandlerSlot slot;                  // one per process, built by the composition
//   slot.set_consent_handler([](const consent::ConsentReq& req) { return show_prompt(req); });
//   auto outcome = slot.ask_owner(req);         // blocks for the whole dialog
//   if (std::holds_alternative<consent::Allow>(outcome)) ...
//
// Every function is thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

namespace tavric_host::consent {

// The access a request asks for.
enum class ConsentMode { View, Control };

// One request shown to the owner.
struct ConsentReq {
  std::string email;     // the visitor's e-mail address
  std::string provider;  // the identity provider the visitor signed in with ("google", "velid")
  std::string subject;   // the visitor's stable account identifier at that provider
  std::string address;   // the visitor's network address; empty on the remote path
  std::string location;  // the visitor's approximate location; empty on the remote path
  ConsentMode mode = ConsentMode::View;
  bool offer_link = false;  // the owner may link this computer to the visitor's account
};

struct Allow {
  bool always = false;
  ConsentMode mode = ConsentMode::View;
  bool audio = false;
  bool link_device = false;
  bool operator==(const Allow&) const = default;
};
struct Deny {
  bool operator==(const Deny&) const = default;
};
using ConsentOutcome = std::variant<Allow, Deny>;

// "Deny", "Allow { always: true, mode: Control, audio: false, link_device: false }".
std::string debug_text(const ConsentOutcome& outcome);
std::string_view mode_name(ConsentMode mode);

// Answers one request; blocks its thread until the owner has answered.
using Handler = std::function<ConsentOutcome(const ConsentReq&)>;

// Where the owner-consent handler is kept. The composition builds one for
// the process and passes it to whoever asks the owner; it goes from empty to
// installed once and is never replaced.
class HandlerSlot {
 public:
  HandlerSlot() = default;
  HandlerSlot(const HandlerSlot&) = delete;
  HandlerSlot& operator=(const HandlerSlot&) = delete;

  // Installs `handler` when none is installed yet; otherwise drops it.
  void set_consent_handler(Handler handler);
  bool has_handler() const;

  // The installed handler's answer to `req`. Without a handler nobody can
  // be asked and the answer is `Deny` (logged), never an approval.
  ConsentOutcome ask_owner(const ConsentReq& req) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Handler> handler_;
};

}  // namespace tavric_host::consent
