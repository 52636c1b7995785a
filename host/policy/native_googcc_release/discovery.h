// What the feedback-discovery service asks of the session around it: whether
// its source work is one of the stream's bounded primary owners, whether the
// discovery authority is current, and the discovery templates the padding
// slot's covered template may seed. The native root implements it over the
// source admission and the padding slot; without it no discovery is made.
#pragma once

#include <functional>
#include <optional>

#include "host/media/native_source_work/work.h"
#include "host/platform/native_padding_policy/slot.h"
#include "host/policy/native_googcc_release/probe_owner.h"
#include "host/policy/native_googcc_release/statistics.h"

namespace tavric_host::native_googcc_release {

inline constexpr std::uint32_t kDiscoverySlots = 8;
inline constexpr std::chrono::milliseconds kDiscoverySlot{250};

class DiscoveryPorts {
 public:
  virtual ~DiscoveryPorts() = default;
  virtual bool primary_owner(const native_source_work::Work& work) = 0;
  virtual bool authority_current() = 0;
  // Whether the covered template may seed a discovery for these statistics.
  virtual bool candidate_current(const native_padding_policy::TemplateLease& lease, const SessionStatistics& stats) = 0;
  // The discovery template of `lease` until `deadline`, its packets checked
  // by `admission`; none when refused.
  virtual std::optional<DiscoveryTemplate> discovery_template(const native_padding_policy::TemplateLease& lease,
                                                              const SessionStatistics& stats,
                                                              platform::runtime::Instant deadline,
                                                              std::function<bool()> admission) = 0;
  virtual bool parent_current(const DiscoveryTemplate& discovery) = 0;
};

}  // namespace tavric_host::native_googcc_release
