// Debug forms of the records declared in effect.h.
#include "host-control/effect/effect.h"

#include "host-control/debug/print.h"

namespace tavric_host_control::effect {

std::ostream& operator<<(std::ostream& out, const AppliedLane& v) {
  return debug::record(out, "AppliedLane", debug::field("sid", v.sid), debug::field("generation", v.generation),
                       debug::field("lane_epoch", v.lane_epoch));
}
std::ostream& operator<<(std::ostream& out, const CatalogEntry& v) {
  return debug::record(out, "CatalogEntry", debug::field("presentation", v.presentation), debug::field("sel", v.sel),
                       debug::field("label", v.label), debug::field("width", v.width),
                       debug::field("height", v.height));
}
std::ostream& operator<<(std::ostream& out, const CatalogSnapshot& v) {
  return debug::record(out, "CatalogSnapshot", debug::field("displays", v.displays), debug::field("windows", v.windows),
                       debug::field("current", v.current));
}
std::ostream& operator<<(std::ostream& out, const EffectSlotRequest& v) {
  return debug::record(out, "EffectSlotRequest", debug::field("optional", v.optional),
                       debug::field("lifecycle", v.lifecycle));
}
namespace owner {
std::ostream& operator<<(std::ostream& out, const RemoveBound& v) {
  return debug::record(out, "RemoveBound", debug::field("sid", v.sid), debug::field("generation", v.generation),
                       debug::field("effect", v.effect));
}
}  // namespace owner
namespace owner {
std::ostream& operator<<(std::ostream& out, const HostStop& v) {
  return debug::record(out, "HostStop", debug::field("operation", v.operation),
                       debug::field("stop_epoch", v.stop_epoch));
}
}  // namespace owner
namespace owner {
std::ostream& operator<<(std::ostream& out, const ControlTransfer& v) {
  return debug::record(out, "ControlTransfer", debug::field("operation", v.operation),
                       debug::field("authority_epoch", v.authority_epoch));
}
}  // namespace owner
namespace owner {
std::ostream& operator<<(std::ostream& out, const Subscription& v) {
  return debug::record(out, "Subscription", debug::field("session", v.session),
                       debug::field("generation", v.generation));
}
}  // namespace owner
namespace owner {
std::ostream& operator<<(std::ostream& out, const RetargetConfirm& v) {
  return debug::record(out, "RetargetConfirm", debug::field("sid", v.sid), debug::field("generation", v.generation));
}
}  // namespace owner
namespace binding {
std::ostream& operator<<(std::ostream& out, const Catalog& v) {
  return debug::record(out, "Catalog", debug::field("operation", v.operation), debug::field("session", v.session));
}
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const ChainStart& v) {
  return debug::record(out, "ChainStart", debug::field("sid", v.sid), debug::field("generation", v.generation),
                       debug::field("operation", v.operation), debug::field("stop_epoch", v.stop_epoch),
                       debug::field("secure_epoch", v.secure_epoch));
}
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const ChainRetarget& v) {
  return debug::record(out, "ChainRetarget", debug::field("sid", v.sid), debug::field("lease", v.lease),
                       debug::field("from_generation", v.from_generation),
                       debug::field("to_generation", v.to_generation), debug::field("operation", v.operation),
                       debug::field("stop_epoch", v.stop_epoch), debug::field("secure_epoch", v.secure_epoch));
}
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const ChainStop& v) {
  return debug::record(out, "ChainStop", debug::field("sid", v.sid), debug::field("lease", v.lease));
}
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const Egress& v) {
  return debug::record(out, "Egress", debug::field("session", v.session), debug::field("task", v.task),
                       debug::field("generation", v.generation));
}
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const InputRoutes& v) {
  return debug::record(out, "InputRoutes", debug::field("revision", v.revision),
                       debug::field("authority_epoch", v.authority_epoch), debug::field("transfer", v.transfer));
}
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const InputRetire& v) {
  return debug::record(out, "InputRetire", debug::field("sid", v.sid), debug::field("generation", v.generation),
                       debug::field("authority_epoch", v.authority_epoch));
}
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const Neutralize& v) {
  return debug::record(out, "Neutralize", debug::field("session", v.session), debug::field("transfer", v.transfer),
                       debug::field("authority_epoch", v.authority_epoch));
}
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const Recover& v) {
  return debug::record(out, "Recover", debug::field("authority_epoch", v.authority_epoch));
}
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const Quality& v) {
  return debug::record(out, "Quality", debug::field("session", v.session), debug::field("revision", v.revision),
                       debug::field("authority_epoch", v.authority_epoch));
}
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const SecureEpoch& v) {
  return debug::record(out, "SecureEpoch", debug::field("sid", v.sid), debug::field("generation", v.generation),
                       debug::field("lease", v.lease), debug::field("secure_epoch", v.secure_epoch));
}
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const Keyframe& v) {
  return debug::record(out, "Keyframe", debug::field("sid", v.sid), debug::field("generation", v.generation),
                       debug::field("lease", v.lease), debug::field("secure_epoch", v.secure_epoch),
                       debug::field("episode", v.episode));
}
}  // namespace binding
namespace binding {
std::ostream& operator<<(std::ostream& out, const Deadline& v) {
  return debug::record(out, "Deadline", debug::field("deadline", v.deadline), debug::field("owner", v.owner));
}
}  // namespace binding
namespace completion {
std::ostream& operator<<(std::ostream& out, const CatalogReady& v) {
  return debug::record(out, "CatalogReady", debug::field("effect", v.effect), debug::field("operation", v.operation),
                       debug::field("catalog", v.catalog));
}
}  // namespace completion
namespace completion {
std::ostream& operator<<(std::ostream& out, const ChainStarted& v) {
  return debug::record(out, "ChainStarted", debug::field("effect", v.effect), debug::field("sid", v.sid),
                       debug::field("generation", v.generation), debug::field("lease", v.lease),
                       debug::field("source", v.source), debug::field("initial_activity", v.initial_activity),
                       debug::field("operation", v.operation), debug::field("stop_epoch", v.stop_epoch),
                       debug::field("secure_epoch", v.secure_epoch), debug::field("episode", v.episode));
}
}  // namespace completion
namespace completion {
std::ostream& operator<<(std::ostream& out, const ChainStartFailed& v) {
  return debug::record(out, "ChainStartFailed", debug::field("effect", v.effect), debug::field("sid", v.sid),
                       debug::field("generation", v.generation), debug::field("operation", v.operation),
                       debug::field("stop_epoch", v.stop_epoch), debug::field("secure_epoch", v.secure_epoch),
                       debug::field("reason", v.reason));
}
}  // namespace completion
namespace completion {
std::ostream& operator<<(std::ostream& out, const RetargetFinished& v) {
  return debug::record(out, "RetargetFinished", debug::field("effect", v.effect), debug::field("sid", v.sid),
                       debug::field("disposition", v.disposition), debug::field("rebound_lease", v.rebound_lease),
                       debug::field("rebound_source", v.rebound_source), debug::field("provenance", v.provenance),
                       debug::field("to_generation", v.to_generation), debug::field("operation", v.operation),
                       debug::field("stop_epoch", v.stop_epoch), debug::field("secure_epoch", v.secure_epoch),
                       debug::field("episode", v.episode), debug::field("initial_activity", v.initial_activity));
}
}  // namespace completion
namespace completion {
std::ostream& operator<<(std::ostream& out, const ChainStopped& v) {
  return debug::record(out, "ChainStopped", debug::field("effect", v.effect), debug::field("sid", v.sid),
                       debug::field("lease", v.lease));
}
}  // namespace completion
namespace completion {
std::ostream& operator<<(std::ostream& out, const ForwardersReconciled& v) {
  return debug::record(out, "ForwardersReconciled", debug::field("effect", v.effect),
                       debug::field("session", v.session), debug::field("generation", v.generation),
                       debug::field("applied", v.applied));
}
}  // namespace completion
namespace completion {
std::ostream& operator<<(std::ostream& out, const EgressReconcileFailed& v) {
  return debug::record(out, "EgressReconcileFailed", debug::field("effect", v.effect),
                       debug::field("session", v.session), debug::field("task", v.task),
                       debug::field("generation", v.generation), debug::field("reason", v.reason));
}
}  // namespace completion
namespace completion {
std::ostream& operator<<(std::ostream& out, const InputRoutesApplied& v) {
  return debug::record(out, "InputRoutesApplied", debug::field("effect", v.effect),
                       debug::field("revision", v.revision), debug::field("authority_epoch", v.authority_epoch),
                       debug::field("transfer", v.transfer));
}
}  // namespace completion
namespace completion {
std::ostream& operator<<(std::ostream& out, const InputNeutralized& v) {
  return debug::record(out, "InputNeutralized", debug::field("effect", v.effect), debug::field("session", v.session),
                       debug::field("transfer", v.transfer), debug::field("authority_epoch", v.authority_epoch),
                       debug::field("disposition", v.disposition));
}
}  // namespace completion
namespace completion {
std::ostream& operator<<(std::ostream& out, const InputRouteRetired& v) {
  return debug::record(out, "InputRouteRetired", debug::field("effect", v.effect), debug::field("sid", v.sid),
                       debug::field("generation", v.generation), debug::field("outcome", v.outcome));
}
}  // namespace completion
namespace completion {
std::ostream& operator<<(std::ostream& out, const InputAuthorityRecovered& v) {
  return debug::record(out, "InputAuthorityRecovered", debug::field("effect", v.effect),
                       debug::field("authority_epoch", v.authority_epoch));
}
}  // namespace completion
namespace completion {
std::ostream& operator<<(std::ostream& out, const QualityPolicyReconciled& v) {
  return debug::record(out, "QualityPolicyReconciled", debug::field("effect", v.effect),
                       debug::field("session", v.session), debug::field("revision", v.revision),
                       debug::field("authority_epoch", v.authority_epoch));
}
}  // namespace completion
namespace completion {
std::ostream& operator<<(std::ostream& out, const ChainSecureEpochAdvanced& v) {
  return debug::record(out, "ChainSecureEpochAdvanced", debug::field("effect", v.effect), debug::field("sid", v.sid),
                       debug::field("generation", v.generation), debug::field("lease", v.lease),
                       debug::field("secure_epoch", v.secure_epoch));
}
}  // namespace completion
namespace completion {
std::ostream& operator<<(std::ostream& out, const KeyframeRequestApplied& v) {
  return debug::record(out, "KeyframeRequestApplied", debug::field("effect", v.effect), debug::field("sid", v.sid),
                       debug::field("generation", v.generation), debug::field("lease", v.lease),
                       debug::field("secure_epoch", v.secure_epoch), debug::field("episode", v.episode));
}
}  // namespace completion
namespace completion {
std::ostream& operator<<(std::ostream& out, const DeadlineElapsed& v) {
  return debug::record(out, "DeadlineElapsed", debug::field("effect", v.effect), debug::field("deadline", v.deadline),
                       debug::field("owner", v.owner));
}
}  // namespace completion
namespace completion {
std::ostream& operator<<(std::ostream& out, const DeadlineCancelled& v) {
  return debug::record(out, "DeadlineCancelled", debug::field("effect", v.effect), debug::field("deadline", v.deadline),
                       debug::field("owner", v.owner));
}
}  // namespace completion
namespace completion {
std::ostream& operator<<(std::ostream& out, const EffectFailed& v) {
  return debug::record(out, "EffectFailed", debug::field("effect", v.effect), debug::field("binding", v.binding),
                       debug::field("reason", v.reason));
}
}  // namespace completion

}  // namespace tavric_host_control::effect
