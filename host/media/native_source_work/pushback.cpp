/*
 * Holds the parts of pushback that need the environment or the log: turning the controller's value
 * into a Pushback, and reading the switch.
 */
#include "host/media/native_source_work/pushback.h"

#include "host/platform/logging/log_budget.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::native_source_work::pushback {

namespace {
bool on_when_one(const platform::env::Value& v) {
  const auto text = v.text();
  return text && *text == "1";
}
constinit platform::env::Switch<bool> kEnabled("TAVRIC_NATIVE_CWND_PUSHBACK", on_when_one);
}  // namespace

Pushback Pushback::published(std::optional<std::uint32_t> n) {
  // An absent value returns before the log budget is touched, so only a published 0 or 1 can use
  // up the single warning.
  if (!n) return off();
  if (auto p = drop_one_in(*n)) return *p;
  if (logging::process_budget(logging::Budget::unheld_pushback).once()) {
    TAVRIC_WARN("tavric_host::native_source_work", "native congestion pushback below two frames ignored",
                {"drop_interval", static_cast<std::uint64_t>(*n)});
  }
  return off();
}

bool enabled() { return kEnabled.get(); }

}  // namespace tavric_host::native_source_work::pushback
