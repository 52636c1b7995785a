// The owner's consent to a remote sign-in: answered from a still valid
// approval in the always-allow list when there is one (and no device link is
// offered), otherwise by asking the owner through the one-at-a-time prompt.
// An approval given just now is stored once the access has been committed:
// "Always allow" for 630,720,000 s, "Allow once" for 600 s, so a repeat
// request within ten minutes needs no dialog.
//
//   OwnerConsentProvider consent(std::make_shared<PlatformOwnerPrompt>(gate),
//                                std::make_shared<SystemAclGate>());
//   auto decision = co_await consent.decide(context, run);
//   if (decision.approved) { /* commit the grant */ consent.remember_committed_access(context, decision); }
//
// Every failure on the way to the owner is a refusal, never an error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/task.h"

#include "host/platform/consent/prompt_gate.h"
#include "host/web/acl/acl.h"
#include "host/web/authz/grant.h"
#include "host/web/authz_connect/connect.h"

namespace tavric_host::authz_consent {

inline constexpr std::uint64_t kAlwaysAllowSecs = 630'720'000;
inline constexpr std::uint64_t kAllowOnceSecs = 600;

struct ConsentDecision {
  bool remember = false;
  std::uint64_t ttl = 0;  // read only when remember
  bool approved = false;
  bool link_device = false;
  authz::AccessMode mode = authz::AccessMode::View;
  bool audio = false;
  friend bool operator==(const ConsentDecision&, const ConsentDecision&) = default;
};

// Control only when both are Control.
constexpr authz::AccessMode clamp(authz::AccessMode a, authz::AccessMode b) noexcept {
  return a == authz::AccessMode::Control && b == authz::AccessMode::Control ? authz::AccessMode::Control
                                                                            : authz::AccessMode::View;
}

// The consent interface the authorisation state holds.
class ConsentProvider {
 public:
  virtual ~ConsentProvider() = default;
  virtual platform::runtime::Task<ConsentDecision> decide(authz_connect::ConsentContext context,
                                                          consent::RunToken run) = 0;
  // Called only after the grant has been committed.
  virtual void remember_committed_access(const authz_connect::ConsentContext& context,
                                         const ConsentDecision& decision) = 0;
};

class OwnerPrompt {
 public:
  virtual ~OwnerPrompt() = default;
  virtual platform::runtime::Task<consent::ConsentOutcome> ask(authz_connect::ConsentContext context,
                                                               consent::RunToken run) = 0;
};

class AclGate {
 public:
  virtual ~AclGate() = default;
  virtual std::optional<acl::StoredDecision> stored(std::string_view provider, std::string_view subject) = 0;
  virtual std::expected<void, std::string> remember(std::string_view email, std::string_view provider,
                                                    std::string_view subject, std::uint64_t ttl_secs,
                                                    authz::AccessMode mode, bool audio) = 0;
};

// The owner's prompt through the process's prompt gate; the remote path
// passes no address or location.
class PlatformOwnerPrompt final : public OwnerPrompt {
 public:
  explicit PlatformOwnerPrompt(consent::PromptGate& gate) : gate_(gate) {}
  platform::runtime::Task<consent::ConsentOutcome> ask(authz_connect::ConsentContext context,
                                                       consent::RunToken run) override;

 private:
  consent::PromptGate& gate_;
};

// The always-allow list in the state folder (or at `file`), on the wall
// clock (or `now_unix`).
class SystemAclGate final : public AclGate {
 public:
  SystemAclGate();
  SystemAclGate(std::filesystem::path file, std::function<std::uint64_t()> now_unix);
  std::optional<acl::StoredDecision> stored(std::string_view provider, std::string_view subject) override;
  std::expected<void, std::string> remember(std::string_view email, std::string_view provider, std::string_view subject,
                                            std::uint64_t ttl_secs, authz::AccessMode mode, bool audio) override;

 private:
  std::optional<std::filesystem::path> file_;
  std::function<std::uint64_t()> now_unix_;
};

class OwnerConsentProvider final : public ConsentProvider {
 public:
  OwnerConsentProvider(std::shared_ptr<OwnerPrompt> prompt, std::shared_ptr<AclGate> gate)
      : prompt_(std::move(prompt)), gate_(std::move(gate)) {}

  platform::runtime::Task<ConsentDecision> decide(authz_connect::ConsentContext context,
                                                  consent::RunToken run) override;
  void remember_committed_access(const authz_connect::ConsentContext& context,
                                 const ConsentDecision& decision) override;

 private:
  std::shared_ptr<OwnerPrompt> prompt_;
  std::shared_ptr<AclGate> gate_;
};

}  // namespace tavric_host::authz_consent
