// The dump's JSON form: deadlines, the input recovery fence and egress
// fence entries; the reservations and the other fences are written from
// their tables.
#include "host-control/journal/dump/internal/dump_fields.h"

#include <array>
#include <string_view>

namespace tavric_host_control::journal::dump {

namespace {

constexpr std::array<std::string_view, 5> kOwners = {"remove bound", "host stop", "control transfer", "subscription",
                                                     "retarget confirm"};

// The owner's label comes before its identity, which is the one member.
void write_owner_label(internal::Writer& out, const DeadlineProjection& d) {
  out.string(kOwners[d.owner_identity.index()]);
}

namespace deadline_form {
using D = DeadlineProjection;
constexpr auto kForm =
    debug::table("DeadlineProjection", debug::member("deadline", &D::deadline), jf::whole("owner", &write_owner_label),
                 debug::member("owner_identity", &D::owner_identity), debug::member("effect", &D::effect),
                 debug::member("stored_in_state", &D::stored_in_state), debug::member("cancelling", &D::cancelling),
                 debug::member("ready", &D::ready));
}  // namespace deadline_form

namespace recovery_arm {
using R = InputRecoveryProjection;
constexpr auto kHealthy = debug::table("Healthy");
constexpr auto kQuarantined = debug::table("Quarantined", debug::member("authority_epoch", &R::authority_epoch),
                                           debug::member("cause", &R::cause), debug::member("recovery", &R::recovery));
}  // namespace recovery_arm

// As the row [session, sid, generation, epoch, flag].
namespace fence_row {
using E = EgressFenceEntry;
constexpr auto kRow = debug::table("EgressFenceEntry", debug::member("session", &E::session),
                                   debug::member("sid", &E::sid), debug::member("generation", &E::generation),
                                   debug::member("epoch", &E::epoch), debug::member("flag", &E::flag));
}  // namespace fence_row

}  // namespace

void write_json(internal::Writer& out, const DeadlineProjection& d) { jf::write_form(out, deadline_form::kForm, d); }

void write_json(internal::Writer& out, const InputRecoveryProjection& recovery) {
  if (recovery.quarantined) {
    jf::write_arm(out, recovery_arm::kQuarantined, recovery);
  } else {
    jf::write_arm(out, recovery_arm::kHealthy, recovery);
  }
}

void write_json(internal::Writer& out, const EgressFenceEntry& e) { jf::write_row(out, fence_row::kRow, e); }

}  // namespace tavric_host_control::journal::dump
