// Histograms of the controller. They live in a process-wide registry that
// exists only once Enable() is called; until then the factories return
// nullptr and callers skip their samples, which is how this system runs.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace webrtc::metrics {

class Histogram;

// Creates the registry (idempotent).
void Enable();

Histogram* HistogramFactoryGetCounts(std::string_view name, int min, int max, int bucket_count);
Histogram* HistogramFactoryGetCountsLinear(std::string_view name, int min, int max, int bucket_count);
Histogram* HistogramFactoryGetEnumeration(std::string_view name, int boundary);
void HistogramAdd(Histogram* histogram, int sample);

// Samples per value of a registered histogram (empty when unknown).
std::map<int, int> Samples(std::string_view name);
int NumSamples(std::string_view name);

}  // namespace webrtc::metrics
