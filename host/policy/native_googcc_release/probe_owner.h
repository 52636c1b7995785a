// The release owner's probe and padding state: the controller's probe
// requests waiting for admission, the admitted probe train or steady
// padding, the feedback discovery, and the start-up probe's resolution.
//
// The start-up probe is the first probe the controller asks for. It is
// resolved exactly once: "aborted", "result", "expired", "trimmed" or, one
// second after its train completed, "timeout". Resolving it settles the
// session's start-up probe latch, which lets the native policy stop waiting
// for the first capacity estimate.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "googcc/src/lib/probe.h"
#include "googcc/src/session.h"
#include "host/media/native_source_work/discovery/reservation.h"
#include "host/media/native_source_work/optional_reservation.h"
#include "host/platform/native_padding_policy/discovery.h"
#include "host/platform/native_padding_policy/slot.h"
#include "host/policy/native_googcc_release/statistics.h"

namespace tavric_host::native_googcc_release {

struct ActiveProbe {
  native_padding_policy::TemplateLease lease;
  std::optional<native_source_work::OptionalReservation> reservation;
  std::int32_t cluster = 0;
};

struct ActivePadding {
  std::uint64_t permit = 0;
  native_padding_policy::TemplateLease lease;
  std::optional<native_source_work::OptionalReservation> reservation;
};

// A discovery template: the covered template a discovery materialises,
// guarded by its deadline, the discovery reservation's check and the send
// context it was made in.
using native_padding_policy::DiscoveryTemplate;

struct Discovery {
  enum class Phase : std::uint8_t { Admitted = 0, Committed = 1 };
  Phase phase = Phase::Admitted;
  std::uint64_t permit = 0;
  native_source_work::discovery::Reservation reservation;
  platform::runtime::Instant start{}, deadline{};
  DiscoveryTemplate discovery_template;
  std::uint32_t next_slot = 0;
};

// Probe dispositions kept for diagnostics while timing is on.
namespace disposition {
inline constexpr std::uint8_t kAdmitted = 0;
inline constexpr std::uint8_t kExpired = 1;
inline constexpr std::uint8_t kTrimmed = 2;
}  // namespace disposition

// The template a controller command carries, from a slot lease (the
// session clock gives its expiry).
tavric_googcc::ffi::Result<tavric_googcc::probe::PaddingTemplate> command_template(
    const tavric_googcc::session::Session& session, const native_padding_policy::TemplateLease& lease);

class ProbeOwner {
 public:
  std::uint8_t startup_phase = 0;  // 0 waiting, 1 completing
  std::uint64_t startup_deadline = 0;
  std::optional<Discovery> discovery;
  std::deque<tavric_googcc::probe::ProbeRequest> requests;
  bool startup_armed = false;
  std::int32_t startup_probe_id = 0;
  std::optional<ActiveProbe> active_probe;
  std::optional<ActivePadding> active_padding;
  std::weak_ptr<SessionStatistics> stats;
  std::uint64_t next_permit_id = 0;
  std::uint64_t next_admission_check = 0;
  std::uint16_t overhead = 0;
  std::uint16_t ip_mtu = 0;
  bool startup_resolved = false;
  // The largest padding template seen while still valid. A probe copies it:
  // the current template is the last original written, often a frame's short
  // tail, and a train of such copies cannot be written within the probe's
  // time (the controller adds no padding to a template's packets).
  std::optional<native_padding_policy::TemplateLease> largest_template;
  std::uint64_t seen_template_version = 0;

  bool discovery_committed() const { return discovery && discovery->phase == Discovery::Phase::Committed; }
  bool discovery_permit(std::uint64_t permit) const { return discovery_committed() && discovery->permit == permit; }

  // Keeps the slot's current template when it is at least as large as the
  // one kept (or that one is no longer valid at `now`). Reads the slot only
  // after a publication.
  void observe_template(const native_padding_policy::Slot& slot, platform::runtime::Instant now);
  // What a probe may copy, the preferred first: the largest template kept,
  // then the current one when it differs.
  std::vector<native_padding_policy::TemplateLease> probe_templates(const native_padding_policy::Slot& slot,
                                                                    platform::runtime::Instant now);

  // Resolves the start-up probe once: settles the latch and logs it.
  void resolve_startup(std::string_view reason, std::optional<std::int64_t> trigger, std::uint64_t session_us);
  void notify_startup_probe_resolved(std::string_view reason, std::optional<std::int64_t> trigger_id,
                                     std::uint64_t session_us, std::int32_t first_probe_id,
                                     std::optional<std::uint64_t> deadline_us);
};

}  // namespace tavric_host::native_googcc_release
