// The dump's JSON form: the halt (shutdown, or the fatal cause), each arm
// from a form naming the members it carries.
#include "host-control/journal/dump/internal/dump_fields.h"

namespace tavric_host_control::journal::dump {

namespace {

namespace halt_arm {
using H = HaltSummary;
// HaltSummary holds the members of its several causes side by side, so each form picks out the
// ones its cause writes. ClockRegression takes last and observed, for example, while a form that
// names no member leaves just the name of the arm.
constexpr auto kDisposition = debug::table("Disposition", jf::unwrapped("reason", &H::reason));
constexpr auto kClockRegression =
    debug::table("ClockRegression", debug::member("last", &H::last), debug::member("observed", &H::observed));
constexpr auto kLifecycleReserveExhausted = debug::table("LifecycleReserveExhausted");
constexpr auto kRuntimeIdentityExhausted =
    debug::table("RuntimeIdentityExhausted", jf::unwrapped("identity", &H::identity));
constexpr auto kTrustedIngressDefect = debug::table("TrustedIngressDefect");
constexpr auto kNotificationTerminalUnplaceable = debug::table("NotificationTerminalUnplaceable");

// A new cause needs both a form above and a case here, since a value that matches no case returns
// with nothing written.
void write_cause(internal::Writer& out, const H& halt) {
  switch (halt.cause) {
    case HaltCause::Disposition: jf::write_arm(out, kDisposition, halt); return;
    case HaltCause::ClockRegression: jf::write_arm(out, kClockRegression, halt); return;
    case HaltCause::LifecycleReserveExhausted: jf::write_arm(out, kLifecycleReserveExhausted, halt); return;
    case HaltCause::RuntimeIdentityExhausted: jf::write_arm(out, kRuntimeIdentityExhausted, halt); return;
    case HaltCause::TrustedIngressDefect: jf::write_arm(out, kTrustedIngressDefect, halt); return;
    case HaltCause::NotificationTerminalUnplaceable: jf::write_arm(out, kNotificationTerminalUnplaceable, halt); return;
  }
}

constexpr auto kShutdown = debug::table("Shutdown");
// The cause's own arm goes inside this one, so a clock regression shows as "ClockRegression", with
// last and observed, under "Fatal".
constexpr auto kFatal = debug::table("Fatal", jf::unwrapped("cause", &write_cause));
}  // namespace halt_arm

}  // namespace

void write_json(internal::Writer& out, const HaltSummary& halt) {
  // Shutdown is tested first, and cause is read just when it is false, so a halt with shutdown set
  // shows no cause whatever that member holds.
  if (halt.shutdown) {
    jf::write_arm(out, halt_arm::kShutdown, halt);
  } else {
    jf::write_arm(out, halt_arm::kFatal, halt);
  }
}

}  // namespace tavric_host_control::journal::dump
