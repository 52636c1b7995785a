// The dump's JSON form: single flights and blockers, each arm from a form
// naming the members it carries; the lanes and the deferred work are
// written from their tables.
#include "host-control/journal/dump/internal/dump_fields.h"

namespace tavric_host_control::journal::dump {

namespace {

namespace flight_arm {
using S = SingleFlight;
constexpr auto kDirtyDelivery = debug::table("DirtyDelivery", debug::member("session", &S::session));
constexpr auto kPendingSubscription = debug::table("PendingSubscription", debug::member("session", &S::session));
constexpr auto kPendingCatalog =
    debug::table("PendingCatalog", debug::member("operation", &S::operation), debug::member("effect", &S::effect));
}  // namespace flight_arm

namespace blocker_arm {
using B = Blocker;
constexpr auto kStop =
    debug::table("Stop", debug::member("pending_rows", &B::pending_rows), debug::member("waiters", &B::waiters));
constexpr auto kFinalization = debug::table("Finalization", debug::member("session", &B::session),
                                            debug::member("blocker", &B::blocker), debug::member("sid", &B::sid));
}  // namespace blocker_arm

}  // namespace

void write_json(internal::Writer& out, const SingleFlight& s) {
  namespace a = flight_arm;
  switch (s.kind) {
    case SingleFlight::Kind::DirtyDelivery: jf::write_arm(out, a::kDirtyDelivery, s); return;
    case SingleFlight::Kind::PendingSubscription: jf::write_arm(out, a::kPendingSubscription, s); return;
    case SingleFlight::Kind::PendingCatalog: jf::write_arm(out, a::kPendingCatalog, s); return;
  }
}

void write_json(internal::Writer& out, const Blocker& b) {
  if (b.stop) {
    jf::write_arm(out, blocker_arm::kStop, b);
  } else {
    jf::write_arm(out, blocker_arm::kFinalization, b);
  }
}

}  // namespace tavric_host_control::journal::dump
