/*
 * Tracks which padding template a probe should copy and settles the start-up probe. Template calls
 * compare the slot's version with the last one seen and keep the largest lease that is still
 * valid. Resolving the start-up probe first updates the owner's own flags, then reaches the
 * session through a weak pointer to settle its latch and log the outcome.
 */
#include "host/policy/native_googcc_release/probe_owner.h"

#include "platform/log/log.h"

namespace tavric_host::native_googcc_release {

namespace {

void keep_larger(std::optional<native_padding_policy::TemplateLease>& kept,
                 const std::optional<native_padding_policy::TemplateLease>& current, platform::runtime::Instant now) {
  // An expired lease goes first; otherwise its size could keep out a smaller template that is
  // still valid.
  if (kept && !kept->valid(now)) kept.reset();
  if (!current) return;
  // An equal size takes the newer original.
  if (!kept || current->entry().rtx_payload_bytes >= kept->entry().rtx_payload_bytes) kept = current;
}

}  // namespace

void ProbeOwner::observe_template(const native_padding_policy::Slot& slot, platform::runtime::Instant now) {
  const std::uint64_t version = slot.version();
  // An unchanged version is skipped just while a lease is kept; with none kept, the slot is read
  // again.
  if (version == seen_template_version && largest_template) return;
  seen_template_version = version;
  keep_larger(largest_template, slot.current(now), now);
}

std::vector<native_padding_policy::TemplateLease> ProbeOwner::probe_templates(const native_padding_policy::Slot& slot,
                                                                              platform::runtime::Instant now) {
  seen_template_version = slot.version();
  const std::optional<native_padding_policy::TemplateLease> current = slot.current(now);
  keep_larger(largest_template, current, now);
  std::vector<native_padding_policy::TemplateLease> out;
  if (largest_template) out.push_back(*largest_template);
  // With 1100 bytes kept and a different 300-byte current template, both are returned, the larger
  // first. If the current one has just become the largest, the ids match and it is listed once.
  if (current && (!largest_template || current->entry().template_id != largest_template->entry().template_id)) {
    out.push_back(*current);
  }
  return out;
}

void ProbeOwner::resolve_startup(std::string_view reason, std::optional<std::int64_t> trigger,
                                 std::uint64_t session_us) {
  if (startup_resolved) return;
  // Set before notifying, so the probe counts as resolved even if the session is already gone, and
  // later calls return at once.
  startup_resolved = true;
  startup_armed = false;
  // Must be read before the phase is cleared below; the deadline has meaning just in the
  // completing phase.
  const std::optional<std::uint64_t> deadline =
      startup_phase == 1 ? std::optional<std::uint64_t>(startup_deadline) : std::nullopt;
  startup_phase = 0;
  notify_startup_probe_resolved(reason, trigger, session_us, startup_probe_id, deadline);
}

void ProbeOwner::notify_startup_probe_resolved(std::string_view reason, std::optional<std::int64_t> trigger_id,
                                               std::uint64_t session_us, std::int32_t first_probe_id,
                                               std::optional<std::uint64_t> deadline_us) {
  const std::shared_ptr<SessionStatistics> live = stats.lock();
  if (!live || !live->tx()) return;
  const std::shared_ptr<adaptive::BoundPolicy> policy = live->tx()->policy();
  if (!policy) return;
  live->settle_startup_latch();
  const LatchCounts counts = live->latch_counts();
  const std::int64_t trigger = trigger_id.value_or(-1);
  // The train's end is the deadline less one second, clamped at zero: 5,000,000 gives 4,000,000
  // and 800,000 gives 0. With no deadline it is logged as -1.
  const std::int64_t terminal =
      deadline_us ? static_cast<std::int64_t>(*deadline_us > 1'000'000 ? *deadline_us - 1'000'000 : 0) : -1;
  const std::int64_t deadline = deadline_us ? static_cast<std::int64_t>(*deadline_us) : -1;
  TAVRIC_INFO("tavric_host::native_googcc_release", "native start-up probe latch settled",
              {"reservation", std::uint64_t{policy->reservation_flag()}}, {"reason", reason},
              {"session_us", session_us}, {"first_probe_id", first_probe_id}, {"trigger_id", trigger},
              {"terminal_us", terminal}, {"deadline_us", deadline}, {"keys_delivered", counts.keys_delivered},
              {"pumps", counts.pumps}, {"target_bps", live->tx()->target_bps()});
}

}  // namespace tavric_host::native_googcc_release
