/*
 * Keeps a bounded list of rows, and a sink pointer per thread that nested guards put back as they
 * end.
 */
#include "googcc/native/src/extra/modules/pacing/probe_transition_sink.h"

#include <limits>
#include <utility>

namespace tavric_googcc::probe_transitions {
namespace {
thread_local Sink* current_sink = nullptr;
}  // namespace

void Sink::Record(Row row) {
  // Emptying rows makes room again, but total keeps counting towards its own cap.
  if (rows.size() < kMaxRows && total < kMaxTotal) {
    rows.push_back(std::move(row));
    ++total;
    return;
  }
  if (dropped < std::numeric_limits<uint32_t>::max()) ++dropped;
}

Sink* Current() { return current_sink; }

ScopedSink::ScopedSink(Sink* sink) : previous_(current_sink) { current_sink = sink; }
ScopedSink::~ScopedSink() { current_sink = previous_; }

}  // namespace tavric_googcc::probe_transitions
