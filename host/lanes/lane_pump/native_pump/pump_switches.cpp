#include "host/lanes/lane_pump/native_pump/pump_switches.h"

#include "host/policy/native_policy/switches.h"

namespace tavric_host::lane_pump::native_pump::pump_switches {

constinit const platform::env::Switch<bool> kKeyBudgetPolicySwitch("TAVRIC_KEY_BUDGET_POLICY",
                                                                   native_policy::on_unless_other_text);
constinit const platform::env::Switch<bool> kInterleavedRepairSwitch("TAVRIC_NATIVE_INTERLEAVED_REPAIR",
                                                                     native_policy::on_unless_other_text);

bool key_budget_policy_on() { return kKeyBudgetPolicySwitch.get(); }
bool interleaved_repair_on() { return kInterleavedRepairSwitch.get(); }

}  // namespace tavric_host::lane_pump::native_pump::pump_switches
