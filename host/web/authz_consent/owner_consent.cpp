/*
 * Decides whether a remote sign-in is approved, and with which mode, audio and lifetime. decide
 * tries the stored approvals first and otherwise awaits the owner's prompt; its result goes back
 * to the caller, who passes it to remember_committed_access to have a fresh approval written to
 * the list. The list is optional: without a file, lookups find nothing and storing returns an
 * error that is only logged.
 */
#include "host/web/authz_consent/owner_consent.h"

#include <chrono>
#include <limits>

#include "platform/log/log.h"

namespace tavric_host::authz_consent {
namespace {

namespace rt = platform::runtime;
using authz::AccessMode;
constexpr const char* kTarget = "tavric_host::authz_consent";

AccessMode access_of(consent::ConsentMode mode) {
  return mode == consent::ConsentMode::Control ? AccessMode::Control : AccessMode::View;
}
consent::ConsentMode consent_of(AccessMode mode) {
  return mode == AccessMode::Control ? consent::ConsentMode::Control : consent::ConsentMode::View;
}

std::uint64_t wall_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Tested before rounding to seconds, because half a second before the epoch would otherwise
  // truncate to 0. A clock set before 1970 thus reads as the far future.
  if (since.count() < 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

rt::Task<consent::ConsentOutcome> PlatformOwnerPrompt::ask(authz_connect::ConsentContext context,
                                                           consent::RunToken run) {
  consent::ConsentReq req{
      std::move(context.email),           std::move(context.provider), std::move(context.subject), "", "",
      consent_of(context.requested_mode), context.offer_link};
  co_return co_await gate_.request_consent(std::move(req), std::move(run));
}

SystemAclGate::SystemAclGate() : file_(acl::path()), now_unix_(wall_now) {}

SystemAclGate::SystemAclGate(std::filesystem::path file, std::function<std::uint64_t()> now_unix)
    : file_(std::move(file)), now_unix_(std::move(now_unix)) {}

std::optional<acl::StoredDecision> SystemAclGate::stored(std::string_view provider, std::string_view subject) {
  if (!file_) return std::nullopt;
  return acl::check_decision_at(*file_, provider, subject, now_unix_());
}

std::expected<void, std::string> SystemAclGate::remember(std::string_view email, std::string_view provider,
                                                         std::string_view subject, std::uint64_t ttl_secs,
                                                         AccessMode mode, bool audio) {
  if (!file_) return std::unexpected(std::string("acl: no state dir"));
  acl::Entry entry{std::string(email), std::string(provider), std::string(subject), 0, 0, mode, audio, 1};
  auto granted = acl::grant_scoped_at(*file_, std::move(entry), ttl_secs, now_unix_());
  if (!granted) return std::unexpected(std::move(granted.error()));
  return {};
}

rt::Task<ConsentDecision> OwnerConsentProvider::decide(authz_connect::ConsentContext context, consent::RunToken run) {
  // A link offer always goes to the owner, since a stored approval carries no answer about
  // linking.
  if (!context.offer_link) {
    if (auto stored = gate_->stored(context.provider, context.subject)) {
      // remember stays false, so using a stored approval does not write it again with a new
      // lifetime. The lower mode wins: stored Control with requested View gives View.
      co_return ConsentDecision{
          false, 0, true, false, clamp(stored->mode_ceiling, context.requested_mode), stored->audio_receive_allowed};
    }
  }
  // Both values are copied out because context is moved into the prompt, yet they are needed after
  // the await.
  const AccessMode requested = context.requested_mode;
  const bool offer_link = context.offer_link;
  const consent::ConsentOutcome outcome = co_await prompt_->ask(std::move(context), std::move(run));
  const auto* allow = std::get_if<consent::Allow>(&outcome);
  // Any outcome other than Allow becomes the default decision, which is neither approved nor
  // remembered.
  if (allow == nullptr) co_return ConsentDecision{};
  // "Allow once" is remembered too, only for 600 s. Linking needs three things together: the
  // offer, "always" and the owner's choice to link.
  co_return ConsentDecision{true,
                            allow->always ? kAlwaysAllowSecs : kAllowOnceSecs,
                            true,
                            allow->always && offer_link && allow->link_device,
                            clamp(access_of(allow->mode), requested),
                            allow->audio};
}

void OwnerConsentProvider::remember_committed_access(const authz_connect::ConsentContext& context,
                                                     const ConsentDecision& decision) {
  // Refusals and answers taken from the list both stop here.
  if (!decision.remember) return;
  auto stored =
      gate_->remember(context.email, context.provider, context.subject, decision.ttl, decision.mode, decision.audio);
  if (!stored) {
    TAVRIC_WARN(kTarget, "consent: decision not remembered in the ACL (session still authorized)",
                {"error", stored.error()}, {"provider", context.provider});
  }
}

}  // namespace tavric_host::authz_consent
