/*
 * Turns environment variables into the encoder's on/off choices. Three of them live in
 * process-wide `env::Switch` objects, each paired with its parsing lambda; their getters and the
 * test overrides work on the same objects. The other two getters call `env::read` on each call, so
 * they follow a changed environment.
 */
#include "host/encode/encode_vt_mac/switches.h"

#include <string_view>

#include "platform/env/env.h"

namespace tavric_host::encode_vt_mac {
namespace {

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

namespace env = platform::env;

constinit env::Switch<bool> g_cbp("TAVRIC_VT_CONFIGURE_BEFORE_PREPARE",
                                  [](const env::Value& v) { return configure_before_prepare_value(v.c_str()); });
// This lambda and the next compare without trimming, so "0 " leaves the hint on and "1 " leaves
// the trace off.
constinit env::Switch<bool> g_hint("TAVRIC_VT_DECIMATION_HINT", [](const env::Value& v) { return v.bytes() != "0"; });
constinit env::Switch<bool> g_trace("TAVRIC_VT_TRACE", [](const env::Value& v) { return v.bytes() == "1"; });

}  // namespace

bool configure_before_prepare_value(const char* value) {
  // A value that is not valid text counts as unset: on.
  if (value == nullptr || !env::is_utf8(value)) return true;
  return trim(value) == "1";
}

// The null test comes first because a string_view must not be built from a null pointer. " 0\n"
// trims to "0" and gives false; "" and "no" give true.
bool ltr_value(const char* value) { return value == nullptr || trim(value) != "0"; }

bool configure_before_prepare() { return g_cbp.get(); }
bool decimation_hint_enabled() { return g_hint.get(); }
bool vt_trace() { return g_trace.get(); }

bool ltr_requested() { return ltr_value(env::read("TAVRIC_VT_LTR").c_str()); }
bool fps_hint_requested() { return env::read("TAVRIC_FPSHINT").is_set(); }

namespace testing {
ScopedSwitches::ScopedSwitches(std::optional<bool> cbp, std::optional<bool> hint, std::optional<bool> trace) {
  g_cbp.exchange_override(cbp);
  g_hint.exchange_override(hint);
  g_trace.exchange_override(trace);
}
// Clears the overrides instead of restoring earlier ones, so an inner scope that ends also ends
// the outer scope's overrides.
ScopedSwitches::~ScopedSwitches() {
  g_cbp.exchange_override(std::nullopt);
  g_hint.exchange_override(std::nullopt);
  g_trace.exchange_override(std::nullopt);
}
}  // namespace testing

}  // namespace tavric_host::encode_vt_mac
