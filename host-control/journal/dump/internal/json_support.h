// Shared pieces of the dump document's JSON form: the writer, the list,
// optional and enumeration-name helpers, the name tables several forms
// use, and the forms of targets and slot requests.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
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

// An absent target shows as "None".
void dump_target(Writer& out, const OutcomeTargetKind& target);
void dump_slots(Writer& out, const effect::EffectSlotRequest& slots);

}  // namespace tavric_host_control::journal::dump::internal
