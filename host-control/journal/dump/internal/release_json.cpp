// The dump's JSON form: an activation's position; the activations, the
// releasing turn and the unexpected-exit seal are written from their tables.
#include "host-control/journal/dump/internal/dump_fields.h"

#include <array>
#include <string_view>

namespace tavric_host_control::journal::dump {

void write_json(internal::Writer& out, const ActivationPosition& position) {
  static constexpr std::array<std::string_view, 7> kActivationPositions = {
      "Pending", "Runnable", "Servicing", "Staged", "Fatal", "PendingActivation", "Undelivered"};
  if (position.kind == ActivationPosition::Kind::Servicing) {
    out.begin_object().key("Servicing").string(name_of(position.phase)).end_object();
  } else {
    out.string(internal::dump_name(position.kind, kActivationPositions));
  }
}

}  // namespace tavric_host_control::journal::dump
