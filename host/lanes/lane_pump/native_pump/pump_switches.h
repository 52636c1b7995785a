// The process switches a native pump reads when it is made, each once per
// process (tests override them for a scope).
//
//   if (pump_switches::key_budget_policy_on()) cadence.budget_interval = ...;
#pragma once

#include "platform/env/env.h"

namespace tavric_host::lane_pump::native_pump::pump_switches {

// The periodic key interval follows the key budget (TAVRIC_KEY_BUDGET_POLICY):
// on when unset (or not text), otherwise only for "1".
extern const platform::env::Switch<bool> kKeyBudgetPolicySwitch;
// Repairs between the packets of a unit (TAVRIC_NATIVE_INTERLEAVED_REPAIR),
// never for AV1: on when unset (or not text), otherwise only for "1".
extern const platform::env::Switch<bool> kInterleavedRepairSwitch;

bool key_budget_policy_on();
bool interleaved_repair_on();

}  // namespace tavric_host::lane_pump::native_pump::pump_switches
