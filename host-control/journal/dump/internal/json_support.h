// Shared pieces of the dump document's JSON form: the writer, the list,
// optional and enumeration-name helpers, the name tables several sections
// use, and the small values many of them write.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host-control/journal/dump/dump.h"

namespace tavric_host_control::journal::dump::internal {

using strict_json::write::Writer;

template <typename E, std::size_t N>
std::string_view dump_name(E value, const std::array<std::string_view, N>& names) {
  return names[static_cast<std::size_t>(value)];
}

template <typename T, typename F>
void dump_list(Writer& out, const std::vector<T>& values, F write) {
  out.begin_array();
  for (const auto& value : values) write(value);
  out.end_array();
}

template <typename T, typename F>
void dump_maybe(Writer& out, const std::optional<T>& value, F write) {
  if (value) {
    write(*value);
  } else {
    out.null();
  }
}

inline constexpr std::array<std::string_view, 10> kPositions = {
    "SessionHead",    "LocalHead",          "InputAuthorityFact", "AdmissionHead",    "TerminalCell",
    "CompletionCell", "ShutdownSelfCommit", "ClaimedTerminal",    "ClaimedReadiness", "Activity"};

inline constexpr std::array<std::string_view, 3> kFenceTags = {"Pending", "Open", "Revoked"};

inline constexpr std::array<std::string_view, 2> kReadyMarks = {"Joined", "Died"};

inline constexpr std::array<std::string_view, 5> kReplyClasses = {"Stop", "Workspace", "Subscription", "Admission",
                                                                  "Stream"};

inline constexpr std::array<std::string_view, 2> kOrigins = {"CallerSupplied", "Runtime"};

inline constexpr std::array<std::string_view, 4> kQuarantineCauses = {"PhysicalResultUnknown", "NeutralizationFailed",
                                                                      "RetirementFailed", "WorkerFailed"};

void dump_text(Writer& out, const std::optional<std::string>& text);
void dump_target(Writer& out, const OutcomeTargetKind& target);
std::string_view dump_class(model::resources::EffectClass effect_class);
void dump_ready(Writer& out, const std::optional<TaskReadyMark>& mark);
void dump_slots(Writer& out, const effect::EffectSlotRequest& slots);
void dump_lane(Writer& out, const AppliedLaneSummary& lane);
void dump_pair(Writer& out, const StreamGeneration& pair);

}  // namespace tavric_host_control::journal::dump::internal
