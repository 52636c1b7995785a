// The dump's JSON form: an activation's position; the activations, the
// releasing turn and the unexpected-exit seal are written from their tables.
#include "host-control/journal/dump/internal/dump_fields.h"

#include <array>
#include <string_view>

namespace tavric_host_control::journal::dump {

namespace {

constexpr std::array<std::string_view, 7> kActivationPositions = {
    "Pending", "Runnable", "Servicing", "Staged", "Fatal", "PendingActivation", "Undelivered"};

// Only a position in service carries the phase it is in.
constexpr auto kServicing = debug::table("Servicing", jf::unwrapped("phase", &ActivationPosition::phase));

}  // namespace

void write_json(internal::Writer& out, const ActivationPosition& position) {
  if (position.kind == ActivationPosition::Kind::Servicing) {
    jf::write_arm(out, kServicing, position);
  } else {
    jf::write_arm(out, debug::table(internal::dump_name(position.kind, kActivationPositions)), position);
  }
}

}  // namespace tavric_host_control::journal::dump
