/*
 * Turns a capture into the document that gets written. copy_journal fills the journal part of a
 * DiagnosticCapture from the ring; render then copies the capture and adds the journal's range and
 * the effects' ages. Both only read their source, so one capture can be rendered again with the
 * same result.
 */
#include "host-control/journal/dump/dump.h"

#include <array>

namespace tavric_host_control::journal::dump {

std::string_view name_of(ServicingPhaseTag tag) noexcept {
  // Indexed by the enum's value, so the names must keep the order of ServicingPhaseTag: Settling
  // is 10 and reads kNames[10].
  static constexpr std::array<std::string_view, 12> kNames = {
      "TakenNotification", "ClassifiedNotification", "ReserveRefused", "Reserved",
      "Materializing",     "MaterializationDefect",  "Reducing",       "Absorbing",
      "Committed",         "StateCheckViolation",    "Settling",       "HaltPending"};
  return kNames[static_cast<std::size_t>(tag)];
}

void copy_journal(const ring::DecisionRing& ring, DiagnosticCapture& capture) {
  const auto records = ring.records();
  capture.records.clear();
  capture.records.reserve(records.size());
  for (const auto* record : records) capture.records.push_back(*record);
  capture.dropped = ring.dropped();
  capture.out_of_order = ring.out_of_order();
}

DumpDocument render(const DiagnosticCapture& capture) {
  DumpDocument document;
  // front() and back() need a non-empty list; an empty journal leaves the range without a value.
  if (!capture.records.empty()) {
    document.journal_range.emplace(capture.records.front().sequence, capture.records.back().sequence);
  }
  document.journal_dropped = capture.dropped;
  document.journal_out_of_order = capture.out_of_order;
  document.journal_capacity = ring::DecisionRing::kCapacity;
  document.as_of = capture.as_of;
  document.transitions = capture.records;
  document.sections = capture.sections;
  document.effects.reserve(capture.effects.size());
  for (const auto& custody : capture.effects) {
    // Stays ClockPoisoned if there is no clock reading. With a reading of 150, a start at 101
    // gives 49, and a start at 160 gives ClockWentBackwards instead of a difference below zero.
    Measured age = measured::ClockPoisoned{};
    if (const auto now = capture.as_of.observed) {
      if (*now >= custody.custody_started_at) {
        age = measured::Micros{now->value() - custody.custody_started_at.value()};
      } else {
        age = measured::ClockWentBackwards{};
      }
    }
    document.effects.emplace_back(custody, age);
  }
  return document;
}

}  // namespace tavric_host_control::journal::dump
