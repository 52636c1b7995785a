// Debug forms of the records declared in effect.h, each from one field table
// (debug/print.h), and the kind names those tables give.
#include "host-control/effect/effect.h"

#include "host-control/debug/print.h"
#include "host-control/effect/binding_fields.h"

namespace tavric_host_control::effect {

constexpr auto describe(debug::Of<AppliedLane>) {
  return debug::table("AppliedLane", debug::member("sid", &AppliedLane::sid),
                      debug::member("generation", &AppliedLane::generation),
                      debug::member("lane_epoch", &AppliedLane::lane_epoch));
}
std::ostream& operator<<(std::ostream& out, const AppliedLane& v) { return debug::print(out, v); }
constexpr auto describe(debug::Of<CatalogEntry>) {
  return debug::table("CatalogEntry", debug::member("presentation", &CatalogEntry::presentation),
                      debug::member("sel", &CatalogEntry::sel), debug::member("label", &CatalogEntry::label),
                      debug::member("width", &CatalogEntry::width), debug::member("height", &CatalogEntry::height));
}
std::ostream& operator<<(std::ostream& out, const CatalogEntry& v) { return debug::print(out, v); }
constexpr auto describe(debug::Of<CatalogSnapshot>) {
  return debug::table("CatalogSnapshot", debug::member("displays", &CatalogSnapshot::displays),
                      debug::member("windows", &CatalogSnapshot::windows),
                      debug::member("current", &CatalogSnapshot::current));
}
std::ostream& operator<<(std::ostream& out, const CatalogSnapshot& v) { return debug::print(out, v); }
constexpr auto describe(debug::Of<EffectSlotRequest>) {
  return debug::table("EffectSlotRequest", debug::member("optional", &EffectSlotRequest::optional),
                      debug::member("lifecycle", &EffectSlotRequest::lifecycle));
}
std::ostream& operator<<(std::ostream& out, const EffectSlotRequest& v) { return debug::print(out, v); }
namespace owner {
constexpr auto describe(debug::Of<RemoveBound>) {
  return debug::table("RemoveBound", debug::member("sid", &RemoveBound::sid),
                      debug::member("generation", &RemoveBound::generation),
                      debug::member("effect", &RemoveBound::effect));
}
std::ostream& operator<<(std::ostream& out, const RemoveBound& v) { return debug::print(out, v); }
}  // namespace owner
namespace owner {
constexpr auto describe(debug::Of<HostStop>) {
  return debug::table("HostStop", debug::member("operation", &HostStop::operation),
                      debug::member("stop_epoch", &HostStop::stop_epoch));
}
std::ostream& operator<<(std::ostream& out, const HostStop& v) { return debug::print(out, v); }
}  // namespace owner
namespace owner {
constexpr auto describe(debug::Of<ControlTransfer>) {
  return debug::table("ControlTransfer", debug::member("operation", &ControlTransfer::operation),
                      debug::member("authority_epoch", &ControlTransfer::authority_epoch));
}
std::ostream& operator<<(std::ostream& out, const ControlTransfer& v) { return debug::print(out, v); }
}  // namespace owner
namespace owner {
constexpr auto describe(debug::Of<Subscription>) {
  return debug::table("Subscription", debug::member("session", &Subscription::session),
                      debug::member("generation", &Subscription::generation));
}
std::ostream& operator<<(std::ostream& out, const Subscription& v) { return debug::print(out, v); }
}  // namespace owner
namespace owner {
constexpr auto describe(debug::Of<RetargetConfirm>) {
  return debug::table("RetargetConfirm", debug::member("sid", &RetargetConfirm::sid),
                      debug::member("generation", &RetargetConfirm::generation));
}
std::ostream& operator<<(std::ostream& out, const RetargetConfirm& v) { return debug::print(out, v); }
}  // namespace owner
namespace binding {
std::ostream& operator<<(std::ostream& out, const Catalog& v) { return debug::print(out, v); }
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const ChainStart& v) { return debug::print(out, v); }
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const ChainRetarget& v) { return debug::print(out, v); }
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const ChainStop& v) { return debug::print(out, v); }
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const Egress& v) { return debug::print(out, v); }
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const InputRoutes& v) { return debug::print(out, v); }
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const InputRetire& v) { return debug::print(out, v); }
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const Neutralize& v) { return debug::print(out, v); }
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const Recover& v) { return debug::print(out, v); }
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const Quality& v) { return debug::print(out, v); }
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const SecureEpoch& v) { return debug::print(out, v); }
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const Keyframe& v) { return debug::print(out, v); }
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const Deadline& v) { return debug::print(out, v); }
}  // namespace binding
namespace completion {
constexpr auto describe(debug::Of<CatalogReady>) {
  return debug::table("CatalogReady", debug::member("effect", &CatalogReady::effect),
                      debug::member("operation", &CatalogReady::operation),
                      debug::member("catalog", &CatalogReady::catalog));
}
std::ostream& operator<<(std::ostream& out, const CatalogReady& v) { return debug::print(out, v); }
}  // namespace completion
namespace completion {
constexpr auto describe(debug::Of<ChainStarted>) {
  return debug::table(
      "ChainStarted", debug::member("effect", &ChainStarted::effect), debug::member("sid", &ChainStarted::sid),
      debug::member("generation", &ChainStarted::generation), debug::member("lease", &ChainStarted::lease),
      debug::member("source", &ChainStarted::source),
      debug::member("initial_activity", &ChainStarted::initial_activity),
      debug::member("operation", &ChainStarted::operation), debug::member("stop_epoch", &ChainStarted::stop_epoch),
      debug::member("secure_epoch", &ChainStarted::secure_epoch), debug::member("episode", &ChainStarted::episode));
}
std::ostream& operator<<(std::ostream& out, const ChainStarted& v) { return debug::print(out, v); }
}  // namespace completion
namespace completion {
constexpr auto describe(debug::Of<ChainStartFailed>) {
  return debug::table("ChainStartFailed", debug::member("effect", &ChainStartFailed::effect),
                      debug::member("sid", &ChainStartFailed::sid),
                      debug::member("generation", &ChainStartFailed::generation),
                      debug::member("operation", &ChainStartFailed::operation),
                      debug::member("stop_epoch", &ChainStartFailed::stop_epoch),
                      debug::member("secure_epoch", &ChainStartFailed::secure_epoch),
                      debug::member("reason", &ChainStartFailed::reason));
}
std::ostream& operator<<(std::ostream& out, const ChainStartFailed& v) { return debug::print(out, v); }
}  // namespace completion
namespace completion {
constexpr auto describe(debug::Of<RetargetFinished>) {
  return debug::table("RetargetFinished", debug::member("effect", &RetargetFinished::effect),
                      debug::member("sid", &RetargetFinished::sid),
                      debug::member("disposition", &RetargetFinished::disposition),
                      debug::member("rebound_lease", &RetargetFinished::rebound_lease),
                      debug::member("rebound_source", &RetargetFinished::rebound_source),
                      debug::member("provenance", &RetargetFinished::provenance),
                      debug::member("to_generation", &RetargetFinished::to_generation),
                      debug::member("operation", &RetargetFinished::operation),
                      debug::member("stop_epoch", &RetargetFinished::stop_epoch),
                      debug::member("secure_epoch", &RetargetFinished::secure_epoch),
                      debug::member("episode", &RetargetFinished::episode),
                      debug::member("initial_activity", &RetargetFinished::initial_activity));
}
std::ostream& operator<<(std::ostream& out, const RetargetFinished& v) { return debug::print(out, v); }
}  // namespace completion
namespace completion {
constexpr auto describe(debug::Of<ChainStopped>) {
  return debug::table("ChainStopped", debug::member("effect", &ChainStopped::effect),
                      debug::member("sid", &ChainStopped::sid), debug::member("lease", &ChainStopped::lease));
}
std::ostream& operator<<(std::ostream& out, const ChainStopped& v) { return debug::print(out, v); }
}  // namespace completion
namespace completion {
constexpr auto describe(debug::Of<ForwardersReconciled>) {
  return debug::table("ForwardersReconciled", debug::member("effect", &ForwardersReconciled::effect),
                      debug::member("session", &ForwardersReconciled::session),
                      debug::member("generation", &ForwardersReconciled::generation),
                      debug::member("applied", &ForwardersReconciled::applied));
}
std::ostream& operator<<(std::ostream& out, const ForwardersReconciled& v) { return debug::print(out, v); }
}  // namespace completion
namespace completion {
constexpr auto describe(debug::Of<EgressReconcileFailed>) {
  return debug::table("EgressReconcileFailed", debug::member("effect", &EgressReconcileFailed::effect),
                      debug::member("session", &EgressReconcileFailed::session),
                      debug::member("task", &EgressReconcileFailed::task),
                      debug::member("generation", &EgressReconcileFailed::generation),
                      debug::member("reason", &EgressReconcileFailed::reason));
}
std::ostream& operator<<(std::ostream& out, const EgressReconcileFailed& v) { return debug::print(out, v); }
}  // namespace completion
namespace completion {
constexpr auto describe(debug::Of<InputRoutesApplied>) {
  return debug::table("InputRoutesApplied", debug::member("effect", &InputRoutesApplied::effect),
                      debug::member("revision", &InputRoutesApplied::revision),
                      debug::member("authority_epoch", &InputRoutesApplied::authority_epoch),
                      debug::member("transfer", &InputRoutesApplied::transfer));
}
std::ostream& operator<<(std::ostream& out, const InputRoutesApplied& v) { return debug::print(out, v); }
}  // namespace completion
namespace completion {
constexpr auto describe(debug::Of<InputNeutralized>) {
  return debug::table("InputNeutralized", debug::member("effect", &InputNeutralized::effect),
                      debug::member("session", &InputNeutralized::session),
                      debug::member("transfer", &InputNeutralized::transfer),
                      debug::member("authority_epoch", &InputNeutralized::authority_epoch),
                      debug::member("disposition", &InputNeutralized::disposition));
}
std::ostream& operator<<(std::ostream& out, const InputNeutralized& v) { return debug::print(out, v); }
}  // namespace completion
namespace completion {
constexpr auto describe(debug::Of<InputRouteRetired>) {
  return debug::table("InputRouteRetired", debug::member("effect", &InputRouteRetired::effect),
                      debug::member("sid", &InputRouteRetired::sid),
                      debug::member("generation", &InputRouteRetired::generation),
                      debug::member("outcome", &InputRouteRetired::outcome));
}
std::ostream& operator<<(std::ostream& out, const InputRouteRetired& v) { return debug::print(out, v); }
}  // namespace completion
namespace completion {
constexpr auto describe(debug::Of<InputAuthorityRecovered>) {
  return debug::table("InputAuthorityRecovered", debug::member("effect", &InputAuthorityRecovered::effect),
                      debug::member("authority_epoch", &InputAuthorityRecovered::authority_epoch));
}
std::ostream& operator<<(std::ostream& out, const InputAuthorityRecovered& v) { return debug::print(out, v); }
}  // namespace completion
namespace completion {
constexpr auto describe(debug::Of<QualityPolicyReconciled>) {
  return debug::table("QualityPolicyReconciled", debug::member("effect", &QualityPolicyReconciled::effect),
                      debug::member("session", &QualityPolicyReconciled::session),
                      debug::member("revision", &QualityPolicyReconciled::revision),
                      debug::member("authority_epoch", &QualityPolicyReconciled::authority_epoch));
}
std::ostream& operator<<(std::ostream& out, const QualityPolicyReconciled& v) { return debug::print(out, v); }
}  // namespace completion
namespace completion {
constexpr auto describe(debug::Of<ChainSecureEpochAdvanced>) {
  return debug::table("ChainSecureEpochAdvanced", debug::member("effect", &ChainSecureEpochAdvanced::effect),
                      debug::member("sid", &ChainSecureEpochAdvanced::sid),
                      debug::member("generation", &ChainSecureEpochAdvanced::generation),
                      debug::member("lease", &ChainSecureEpochAdvanced::lease),
                      debug::member("secure_epoch", &ChainSecureEpochAdvanced::secure_epoch));
}
std::ostream& operator<<(std::ostream& out, const ChainSecureEpochAdvanced& v) { return debug::print(out, v); }
}  // namespace completion
namespace completion {
constexpr auto describe(debug::Of<KeyframeRequestApplied>) {
  return debug::table("KeyframeRequestApplied", debug::member("effect", &KeyframeRequestApplied::effect),
                      debug::member("sid", &KeyframeRequestApplied::sid),
                      debug::member("generation", &KeyframeRequestApplied::generation),
                      debug::member("lease", &KeyframeRequestApplied::lease),
                      debug::member("secure_epoch", &KeyframeRequestApplied::secure_epoch),
                      debug::member("episode", &KeyframeRequestApplied::episode));
}
std::ostream& operator<<(std::ostream& out, const KeyframeRequestApplied& v) { return debug::print(out, v); }
}  // namespace completion
namespace completion {
constexpr auto describe(debug::Of<DeadlineElapsed>) {
  return debug::table("DeadlineElapsed", debug::member("effect", &DeadlineElapsed::effect),
                      debug::member("deadline", &DeadlineElapsed::deadline),
                      debug::member("owner", &DeadlineElapsed::owner));
}
std::ostream& operator<<(std::ostream& out, const DeadlineElapsed& v) { return debug::print(out, v); }
}  // namespace completion
namespace completion {
constexpr auto describe(debug::Of<DeadlineCancelled>) {
  return debug::table("DeadlineCancelled", debug::member("effect", &DeadlineCancelled::effect),
                      debug::member("deadline", &DeadlineCancelled::deadline),
                      debug::member("owner", &DeadlineCancelled::owner));
}
std::ostream& operator<<(std::ostream& out, const DeadlineCancelled& v) { return debug::print(out, v); }
}  // namespace completion
namespace completion {
constexpr auto describe(debug::Of<EffectFailed>) {
  return debug::table("EffectFailed", debug::member("effect", &EffectFailed::effect),
                      debug::member("binding", &EffectFailed::binding), debug::member("reason", &EffectFailed::reason));
}
std::ostream& operator<<(std::ostream& out, const EffectFailed& v) { return debug::print(out, v); }
}  // namespace completion

// Kind names are the record names of the tables above.
std::string_view kind_name(const Completion& completion) noexcept { return debug::alternative_name(completion); }

}  // namespace tavric_host_control::effect
