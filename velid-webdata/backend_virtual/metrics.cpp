/*
 * Counts handler runs and keeps histograms of their durations and host calls. record_run first
 * turns the handler name into a bounded label, then updates three maps under mu_. Readers lock the
 * same mutex and return copies, so later runs don't change a reading already taken. They look up
 * the label as given: runs of a handler past the limit are found under "_OTHER", not under its own
 * name.
 */
#include "velid-webdata/backend_virtual/metrics.h"

namespace velid_webdata_user::metrics {

std::string_view name(HandlerKind k) {
  switch (k) {
    case HandlerKind::VirtualSource: return "virtual_source";
    case HandlerKind::Operation: return "operation";
    case HandlerKind::Hook: return "hook";
    case HandlerKind::Reaction: return "reaction";
  }
  return "virtual_source";
}

const std::vector<Instrument>& instruments() {
  // The order matters beyond display: record_run picks boundaries by position, index 1 for
  // durations and index 2 for host calls. An entry inserted before those would change the buckets
  // without a compile error.
  static const std::vector<Instrument> all = {
      {"velid_webdata.handler.runs", "counter", "", "Handler runs, by handler, kind and outcome", {}},
      {"velid_webdata.handler.duration",
       "histogram",
       "s",
       "Time a handler run took, host work included",
       {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5}},
      {"velid_webdata.handler.host_calls",
       "histogram",
       "",
       "Host calls (callbacks and log calls) a handler made in one run",
       {0, 1, 5, 10, 50, 100, 500, 1000}},
      {"velid_webdata.handler.log.records", "counter", "", "Records handlers logged, by level", {}},
      {"velid_webdata.handler.log.dropped",
       "counter",
       "",
       "Records or fields dropped by the script log sink, by reason",
       {}},
      {"velid_webdata.reaction.recycles", "counter", "", "Reaction instances replaced, by reaction and reason", {}},
      {"velid_webdata.reaction.heap",
       "histogram",
       "By",
       "Live heap of a reaction's instance after an occurrence",
       {1000000, 4000000, 16000000, 32000000, 64000000, 128000000, 256000000, 512000000}},
  };
  return all;
}

namespace {

void observe(ScriptMetrics::Histogram& h, const std::vector<double>& buckets, double v) {
  // A histogram just created by a map's operator[] has no counts yet. The extra slot takes the
  // values above the last boundary.
  if (h.counts.empty()) h.counts.assign(buckets.size() + 1, 0);
  // A boundary belongs to the bucket it closes: with the duration boundaries 0.005 s stops at
  // index 1, 0.006 s goes on to index 2, and 7 s passes all eleven and lands in slot 11.
  std::size_t i = 0;
  while (i < buckets.size() && v > buckets[i]) ++i;
  ++h.counts[i];
  h.sum += v;
  ++h.count;
}

void merge(ScriptMetrics::Histogram& into, const ScriptMetrics::Histogram& h) {
  // An empty target grows to the size of the first histogram merged into it; without this the loop
  // would write past its end.
  if (into.counts.size() < h.counts.size()) into.counts.resize(h.counts.size(), 0);
  for (std::size_t i = 0; i < h.counts.size(); ++i) into.counts[i] += h.counts[i];
  into.sum += h.sum;
  into.count += h.count;
}

// Looks up with find so that a reading never creates an entry. The caller must hold mu_ until the
// copy has been made.
template <typename Map, typename Key>
ScriptMetrics::Histogram reading(const Map& map, const Key& key) {
  auto it = map.find(key);
  return it == map.end() ? ScriptMetrics::Histogram{} : it->second;
}

}  // namespace

ScriptMetrics& ScriptMetrics::global() {
  static ScriptMetrics m;
  return m;
}

std::string ScriptMetrics::handler_label(std::string_view handler) {
  std::lock_guard lock(mu_);
  // Known names are looked up before the limit is checked, so they keep their label once the set
  // is full.
  if (labels_.contains(handler)) return std::string(handler);
  if (labels_.size() < kMaxHandlerLabels) {
    labels_.emplace(handler);
    return std::string(handler);
  }
  return std::string(kOtherLabel);
}

void ScriptMetrics::record_run(std::string_view handler, HandlerKind kind, error::Outcome outcome,
                               std::chrono::nanoseconds took, std::uint64_t host_calls) {
  // Must come before the lock below: handler_label locks mu_ itself, and one thread can't lock a
  // std::mutex twice.
  const std::string label = handler_label(handler);
  // Whole seconds and the rest are converted apart: 1,500,000,000 ns gives 1 + 500,000,000 / 1e9 =
  // 1.5.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(took);
  const double seconds = static_cast<double>(secs.count()) + static_cast<double>((took - secs).count()) / 1e9;
  std::lock_guard lock(mu_);
  ++runs_[RunKey{label, kind, outcome}];
  observe(durations_[RunKey{label, kind, outcome}], instruments()[1].buckets, seconds);
  observe(host_calls_[CallKey{label, kind}], instruments()[2].buckets, static_cast<double>(host_calls));
}

std::uint64_t ScriptMetrics::runs(std::string_view label, HandlerKind kind, error::Outcome outcome) const {
  std::lock_guard lock(mu_);
  auto it = runs_.find(RunKey{std::string(label), kind, outcome});
  return it == runs_.end() ? 0 : it->second;
}

ScriptMetrics::Histogram ScriptMetrics::duration(std::string_view label, HandlerKind kind,
                                                 error::Outcome outcome) const {
  std::lock_guard lock(mu_);
  return reading(durations_, RunKey{std::string(label), kind, outcome});
}

ScriptMetrics::Histogram ScriptMetrics::host_calls(std::string_view label, HandlerKind kind) const {
  std::lock_guard lock(mu_);
  return reading(host_calls_, CallKey{std::string(label), kind});
}

ScriptMetrics::Histogram ScriptMetrics::duration(std::string_view label) const {
  std::lock_guard lock(mu_);
  Histogram out;
  // Entries that share a label differ in kind or outcome. They were all filled with the same
  // boundaries, so their counts can be added slot by slot.
  for (const auto& [key, h] : durations_) {
    if (std::get<0>(key) == label) merge(out, h);
  }
  return out;
}

ScriptMetrics::Histogram ScriptMetrics::host_calls(std::string_view label) const {
  std::lock_guard lock(mu_);
  Histogram out;
  for (const auto& [key, h] : host_calls_) {
    if (key.first == label) merge(out, h);
  }
  return out;
}

}  // namespace velid_webdata_user::metrics
