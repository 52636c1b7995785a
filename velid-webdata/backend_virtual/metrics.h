// The process-wide instruments of handler runs (meter "velid-webdata"): runs,
// durations and host calls by handler, kind and outcome. Handler labels are
// bounded: after 256 distinct names every new one is counted as "_OTHER".
//
//   ScriptMetrics& m = ScriptMetrics::global();
//   m.record_run("CaptureSources", HandlerKind::VirtualSource, Outcome::Ok, 1.5s, 0);
//   m.duration("CaptureSources").sum  // 1.5
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "velid-webdata/backend_virtual/error.h"

namespace velid_webdata_user::metrics {

enum class HandlerKind : std::uint8_t { VirtualSource, Operation, Hook, Reaction };
std::string_view name(HandlerKind k);

inline constexpr std::size_t kMaxHandlerLabels = 256;
inline constexpr std::string_view kOtherLabel = "_OTHER";

// One instrument's declaration, as the meter publishes it.
struct Instrument {
  std::string_view name;
  std::string_view kind;  // "counter" or "histogram"
  std::string_view unit;
  std::string_view description;
  std::vector<double> buckets;
};
// The seven instruments, in declaration order.
const std::vector<Instrument>& instruments();

class ScriptMetrics {
 public:
  // Created on first use, kept for the process.
  static ScriptMetrics& global();
  ScriptMetrics() = default;

  void record_run(std::string_view handler, HandlerKind kind, error::Outcome outcome, std::chrono::nanoseconds took,
                  std::uint64_t host_calls);
  std::string handler_label(std::string_view handler);

  // A histogram's reading: one count per bucket boundary (values at or
  // below it and above the one before) plus one past the last, the sum and
  // the number of values.
  struct Histogram {
    std::vector<std::uint64_t> counts;
    double sum = 0;
    std::uint64_t count = 0;
  };
  // Readings under the attributes each instrument records: runs and
  // durations by handler, kind and outcome, host calls by handler and kind.
  std::uint64_t runs(std::string_view label, HandlerKind kind, error::Outcome outcome) const;
  Histogram duration(std::string_view label, HandlerKind kind, error::Outcome outcome) const;
  Histogram host_calls(std::string_view label, HandlerKind kind) const;
  // The same, merged over every kind and outcome of the label.
  Histogram duration(std::string_view label) const;
  Histogram host_calls(std::string_view label) const;

 private:
  using RunKey = std::tuple<std::string, HandlerKind, error::Outcome>;
  using CallKey = std::pair<std::string, HandlerKind>;
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> labels_;
  std::map<RunKey, std::uint64_t> runs_;
  std::map<RunKey, Histogram> durations_;
  std::map<CallKey, Histogram> host_calls_;
};

}  // namespace velid_webdata_user::metrics
