// The field tables of the failure bindings, in declaration order: the debug
// printers read them, and the diagnostics dump writes each binding from its
// table as {"ChainStop":{"sid":1,"lease":2}}.
#pragma once

#include "host-control/debug/print.h"
#include "host-control/effect/effect.h"

namespace tavric_host_control::effect::binding {

constexpr auto describe(debug::Of<Catalog>) {
  return debug::table("Catalog", debug::member("operation", &Catalog::operation),
                      debug::member("session", &Catalog::session));
}
constexpr auto describe(debug::Of<ChainStart>) {
  return debug::table(
      "ChainStart", debug::member("sid", &ChainStart::sid), debug::member("generation", &ChainStart::generation),
      debug::member("operation", &ChainStart::operation), debug::member("stop_epoch", &ChainStart::stop_epoch),
      debug::member("secure_epoch", &ChainStart::secure_epoch));
}
constexpr auto describe(debug::Of<ChainRetarget>) {
  return debug::table(
      "ChainRetarget", debug::member("sid", &ChainRetarget::sid), debug::member("lease", &ChainRetarget::lease),
      debug::member("from_generation", &ChainRetarget::from_generation),
      debug::member("to_generation", &ChainRetarget::to_generation),
      debug::member("operation", &ChainRetarget::operation), debug::member("stop_epoch", &ChainRetarget::stop_epoch),
      debug::member("secure_epoch", &ChainRetarget::secure_epoch));
}
constexpr auto describe(debug::Of<ChainStop>) {
  return debug::table("ChainStop", debug::member("sid", &ChainStop::sid), debug::member("lease", &ChainStop::lease));
}
constexpr auto describe(debug::Of<Egress>) {
  return debug::table("Egress", debug::member("session", &Egress::session), debug::member("task", &Egress::task),
                      debug::member("generation", &Egress::generation));
}
constexpr auto describe(debug::Of<InputRoutes>) {
  return debug::table("InputRoutes", debug::member("revision", &InputRoutes::revision),
                      debug::member("authority_epoch", &InputRoutes::authority_epoch),
                      debug::member("transfer", &InputRoutes::transfer));
}
constexpr auto describe(debug::Of<InputRetire>) {
  return debug::table("InputRetire", debug::member("sid", &InputRetire::sid),
                      debug::member("generation", &InputRetire::generation),
                      debug::member("authority_epoch", &InputRetire::authority_epoch));
}
constexpr auto describe(debug::Of<Neutralize>) {
  return debug::table("Neutralize", debug::member("session", &Neutralize::session),
                      debug::member("transfer", &Neutralize::transfer),
                      debug::member("authority_epoch", &Neutralize::authority_epoch));
}
constexpr auto describe(debug::Of<Recover>) {
  return debug::table("Recover", debug::member("authority_epoch", &Recover::authority_epoch));
}
constexpr auto describe(debug::Of<Quality>) {
  return debug::table("Quality", debug::member("session", &Quality::session),
                      debug::member("revision", &Quality::revision),
                      debug::member("authority_epoch", &Quality::authority_epoch));
}
constexpr auto describe(debug::Of<SecureEpoch>) {
  return debug::table(
      "SecureEpoch", debug::member("sid", &SecureEpoch::sid), debug::member("generation", &SecureEpoch::generation),
      debug::member("lease", &SecureEpoch::lease), debug::member("secure_epoch", &SecureEpoch::secure_epoch));
}
constexpr auto describe(debug::Of<Keyframe>) {
  return debug::table("Keyframe", debug::member("sid", &Keyframe::sid),
                      debug::member("generation", &Keyframe::generation), debug::member("lease", &Keyframe::lease),
                      debug::member("secure_epoch", &Keyframe::secure_epoch),
                      debug::member("episode", &Keyframe::episode));
}
constexpr auto describe(debug::Of<Deadline>) {
  return debug::table("Deadline", debug::member("deadline", &Deadline::deadline),
                      debug::member("owner", &Deadline::owner));
}

}  // namespace tavric_host_control::effect::binding
