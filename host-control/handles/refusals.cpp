/*
 * Names each refusal by using its enum value as an array index, so both arrays must follow the
 * declaration order in refusals.h: SinkRefusal::Occupied, for example, has the value 6 and picks
 * the seventh entry.
 */
#include "host-control/handles/refusals.h"

#include <array>

namespace tavric_host_control::handles {

std::string_view name_of(SessionRefusalWhy why) noexcept {
  static constexpr std::array<std::string_view, 4> kNames = {"FenceClosed", "GatesClosed", "WrongClass",
                                                             "OutcomeIdSpaceExhausted"};
  return kNames[static_cast<std::size_t>(why)];
}

std::string_view name_of(SinkRefusal refusal) noexcept {
  static constexpr std::array<std::string_view, 7> kNames = {
      "Closed", "SequenceExhausted", "EpisodeExhausted", "Unarmed", "EpisodeHeld", "Disqualified", "Occupied"};
  return kNames[static_cast<std::size_t>(refusal)];
}

}  // namespace tavric_host_control::handles
