// What the feedback discovery of a native session reads of the session
// around it, as the root can read it: the stream's bounded primary owners
// (from the native policy book, while source admission manages the stream),
// the video allowance's discovery authority (from the session's source
// work), and the send context the discovery templates are checked against
// (the primary chain's source, game mode, the source work, the RTX binding
// padding goes out on, and the repair route of the send ledger).
//
//   owner.set_discovery_ports(session_discovery_ports(args, policy));
//   // or, by hand:
//   auto ports = std::make_shared<SessionDiscoveryPorts>(DiscoveryReadings{
//       .tx = stats, .rtx = rtx_slot, .game_mode = game, .primary_owners = owners});
//
// Every answer is read afresh; what the session has lost (its statistics,
// its work) answers no.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host/media/native_source_work/work.h"
#include "host/platform/native_padding_policy/discovery.h"
#include "host/policy/adaptive/native_tx.h"
#include "host/policy/native_googcc_release/discovery.h"
#include "host/policy/native_policy/book.h"
#include "host/policy/native_rtp_feedback/rtx_tap.h"

namespace tavric_host::native_googcc_root {

struct DiscoveryReadings {
  std::weak_ptr<adaptive::NativeTxStats> tx;
  // The repair stream padding is written on; none: no binding.
  std::shared_ptr<native_rtp_feedback::RtxSlot> rtx;
  std::function<bool()> game_mode;
  // The primary stream's bounded primary owners.
  std::function<std::vector<native_source_work::Work>()> primary_owners;
  // The primary chain's source as it is now. None given: the source the
  // template recorded while the template's own check (the pump's, which
  // reads the primary chain) still holds.
  std::function<std::optional<native_padding_policy::SourceIdentity>()> primary_source;
};

// The send context of one session, as the discovery templates read it.
class SessionSendContext final : public native_padding_policy::SendContext {
 public:
  explicit SessionSendContext(DiscoveryReadings readings) : readings_(std::move(readings)) {}

  std::optional<native_padding_policy::SourceIdentity> primary_source(
      const native_padding_policy::Entry& entry) const override;
  bool game_mode() const override { return readings_.game_mode && readings_.game_mode(); }
  std::optional<bool> source_work_closed() const override;
  std::optional<native_padding_policy::PaddingBinding> padding_binding() const override;
  // The send ledger binds no stream values of its own: nothing to compare.
  std::optional<std::array<std::uint64_t, 4>> ledger_binding() const override { return std::nullopt; }
  std::optional<std::uint64_t> route_generation(platform::runtime::Instant now) const override;

  const DiscoveryReadings& readings() const noexcept { return readings_; }

 private:
  DiscoveryReadings readings_;
};

class SessionDiscoveryPorts final : public native_googcc_release::DiscoveryPorts {
 public:
  explicit SessionDiscoveryPorts(DiscoveryReadings readings)
      : context_(std::make_shared<SessionSendContext>(std::move(readings))) {}

  bool primary_owner(const native_source_work::Work& work) override;
  // The discovery scope of the video allowance the session's work holds now.
  bool authority_current() override;
  bool candidate_current(const native_padding_policy::TemplateLease& lease,
                         const native_googcc_release::SessionStatistics& stats) override;
  std::optional<native_googcc_release::DiscoveryTemplate> discovery_template(
      const native_padding_policy::TemplateLease& lease, const native_googcc_release::SessionStatistics& stats,
      platform::runtime::Instant deadline, std::function<bool()> admission) override;
  bool parent_current(const native_googcc_release::DiscoveryTemplate& discovery) override;

 private:
  std::shared_ptr<const SessionSendContext> context_;
};

// The bounded primary owners of the primary stream, read from `book`: none
// unless source admission is on, game mode off and the session's codec is
// not AV1 (AV1 then owns the wire); none without a book.
std::function<std::vector<native_source_work::Work>()> book_primary_owners(std::shared_ptr<native_policy::Book> book,
                                                                           std::function<bool()> game_mode, bool av1);

struct RootArgs;

// The ports a root hands its release owner: the session's statistics and
// RTX binding, game mode from the policy's book (the session's own flag
// without one), the book's bounded primary owners, and the primary source
// as the root's arguments read it (`RootArgs::primary_source`).
std::shared_ptr<SessionDiscoveryPorts> session_discovery_ports(
    const RootArgs& args, const std::shared_ptr<native_policy::ReservedPolicy>& policy);

}  // namespace tavric_host::native_googcc_root
