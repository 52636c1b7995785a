/*
 * Answers on/off questions from environment variables, with process-wide atomic overrides for
 * tests. Three of the switches look at their override first, then read their variable once and
 * keep that answer for the life of the process. ltr_requested and fps_hint_requested have no
 * override and read the environment on each call.
 */
#include "host/encode_vt_mac/switches.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace tavric_host::encode_vt_mac {
namespace {

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// -1: no override.
std::atomic<int> g_cbp_override{-1};
std::atomic<int> g_hint_override{-1};
std::atomic<int> g_trace_override{-1};

// 0 is a forced off, not a missing override: the readers take any value >= 0 as the answer.
int to_override(std::optional<bool> v) { return v ? (*v ? 1 : 0) : -1; }

}  // namespace

bool configure_before_prepare_value(const char* value) {
  if (value == nullptr) return true;
  // Once set, only "1" means on: " 1\n" gives true, "" and "true" give false.
  return trim(value) == "1";
}

bool ltr_value(const char* value) { return value == nullptr || trim(value) != "0"; }

bool configure_before_prepare() {
  if (int o = g_cbp_override.load(); o >= 0) return o == 1;
  static const bool on = configure_before_prepare_value(std::getenv("TAVRIC_VT_CONFIGURE_BEFORE_PREPARE"));
  return on;
}

bool decimation_hint_enabled() {
  if (int o = g_hint_override.load(); o >= 0) return o == 1;
  static const bool on = [] {
    const char* v = std::getenv("TAVRIC_VT_DECIMATION_HINT");
    // Compared untrimmed, so "0 " leaves the hint on.
    return v == nullptr || std::string_view(v) != "0";
  }();
  return on;
}

bool vt_trace() {
  if (int o = g_trace_override.load(); o >= 0) return o == 1;
  static const bool on = [] {
    const char* v = std::getenv("TAVRIC_VT_TRACE");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

bool ltr_requested() { return ltr_value(std::getenv("TAVRIC_VT_LTR")); }
// Presence alone counts; even "0" turns it on.
bool fps_hint_requested() { return std::getenv("TAVRIC_FPSHINT") != nullptr; }

namespace testing {
ScopedSwitches::ScopedSwitches(std::optional<bool> cbp, std::optional<bool> hint, std::optional<bool> trace) {
  g_cbp_override = to_override(cbp);
  g_hint_override = to_override(hint);
  g_trace_override = to_override(trace);
}
ScopedSwitches::~ScopedSwitches() {
  g_cbp_override = -1;
  g_hint_override = -1;
  g_trace_override = -1;
}
}  // namespace testing

}  // namespace tavric_host::encode_vt_mac
