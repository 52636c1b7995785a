// The viewer-feedback handler's book (control/feedback_book.h) over the
// session's real feedback hub: link feedback, probe and capacity receipts,
// the key-request records and their refusal counters, outage repair owners,
// the actor's recovery hook; and the stream registry's key frames for
// streams other than 0. What the hub's neighbours decide comes in through
// `ChainRecoveryFacts` (the capture chains' recovery owners and the native
// policy), `ChromaRecoveryBook` and an outage-repair view of the lane's
// repair handle; each has a production form or answers "nothing here".
//
//   SessionFeedbackBook book({.hub = hub, .chain = chain_recovery_facts(hub->context().fact_sinks)});
//   FeedbackContext ctx{.book = &book, .seen_visible = flag.get(), .keyframes = gate.get(), ...};
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "host/policy/native_policy/native_policy.h"
#include "host/viewer_control/control/feedback_book.h"

namespace tavric_host::chain_api {
struct ForcedKeyCount;
}  // namespace tavric_host::chain_api

namespace tavric_host::adaptive {
class KeyframeHooks;
}  // namespace tavric_host::adaptive

namespace tavric_host::chain_facts {
class SinkTable;
}  // namespace tavric_host::chain_facts

namespace tavric_host::dc_repair {
class Handle;
}  // namespace tavric_host::dc_repair

namespace tavric_host::feedback {
class SessionFeedback;
}  // namespace tavric_host::feedback

namespace tavric_host::control::owners {

// What a viewer's key-frame request says its decoder holds.
struct ViewerDecoderFact {
  std::uint64_t reporter_id = 0;  // the session, as the owner knows its viewer
  std::uint32_t epoch = 0;        // the lane epoch the request was admitted for
  std::optional<std::uint64_t> decoded_source_generation;
  std::optional<std::uint64_t> dgen;
  std::optional<std::uint32_t> dfid;  // the usable reference's frame, when it names one
  std::uint64_t wallclock_us = 0;
  bool operator==(const ViewerDecoderFact&) const = default;
};

// What the capture chains' recovery owners say about a stream, and what they
// hear of a viewer's key-frame request. Never stream 0 while a native RTP
// policy is live: that stream's recovery is not the chain owner's then.
class ChainRecoveryFacts {
 public:
  virtual ~ChainRecoveryFacts() = default;
  // The stream's recovery owner is managed and its decoder facts count.
  virtual bool owner_managed(std::uint32_t sid) = 0;
  virtual bool reference_episode_open(std::uint32_t sid) = 0;
  // The request's decoder facts, recorded by the book, go to the owner too,
  // so that a decoder the viewer replaced ends the reference path there. Not
  // the viewer's reference state: the owner hears it as not current.
  virtual void viewer_fact_observed(std::uint32_t sid, const ViewerDecoderFact& fact) = 0;
};

// The chains' recovery owners as the host's chain fact sinks (`sinks`, the
// hub's `context().fact_sinks`) serve them, stream 0 left out while
// `native_policy` names a primary codec; none: no stream has an owner.
std::shared_ptr<ChainRecoveryFacts> chain_recovery_facts(std::shared_ptr<chain_facts::SinkTable> sinks,
                                                         native_policy::Policy native_policy = {});

// The chroma stream's recovery book; the kinds as `ChromaRecovery`.
class ChromaRecoveryBook {
 public:
  virtual ~ChromaRecoveryBook() = default;
  virtual bool request(ChromaRecovery kind, std::uint32_t sid, std::uint32_t epoch, std::uint64_t token,
                       std::uint32_t seq_or_rev) = 0;
};

struct FeedbackBookParts {
  std::shared_ptr<feedback::SessionFeedback> hub;  // required
  // None: no owner is managed and no episode is open.
  std::shared_ptr<ChainRecoveryFacts> chain;
  // None: the hub's browser recovery book.
  std::shared_ptr<ChromaRecoveryBook> chroma;
  // The outage checks of a lane's repair handle. None: the handle's own
  // (`handle_outage_repair`); a null answer refuses the hole's owner.
  std::function<std::shared_ptr<OutageRepairOwner>(const std::shared_ptr<dc_repair::Handle>&)> outage_repair;
};

class SessionFeedbackBook final : public FeedbackBook {
 public:
  explicit SessionFeedbackBook(FeedbackBookParts parts);

  std::expected<void, std::string> apply_link_fb(const input::ClientMessage::LinkFeedback& report) override;
  std::optional<std::uint32_t> lane_epoch(std::uint32_t sid) override;
  ReceiptAbilities receipt_abilities() override;
  std::expected<void, ReceiptRefusal> probe_receipt(std::uint32_t sid, std::uint32_t epoch, std::uint32_t id,
                                                    std::uint16_t seq, std::uint64_t recv_us) override;
  bool observe_late_probe_receipt(std::uint32_t sid, std::uint32_t epoch, std::uint32_t id, std::uint16_t seq,
                                  std::uint64_t recv_us) override;
  void capacity_marker_receipt(CapacityLane lane, std::uint32_t sid, std::uint32_t epoch, std::uint32_t id,
                               std::uint16_t seq, std::uint64_t recv_us) override;
  std::optional<std::uint64_t> credit_capacity_receipt(std::uint32_t sid, std::uint32_t epoch, std::uint64_t key,
                                                       std::uint64_t recv_us) override;
  void observe_late_capacity_receipt(std::uint32_t sid, std::uint32_t epoch, std::uint64_t key) override;
  std::optional<bool> video_permitted(std::uint32_t sid, std::uint32_t epoch) override;
  bool chroma_recovery(ChromaRecovery kind, std::uint32_t sid, std::uint32_t epoch, std::uint64_t token,
                       std::uint32_t seq_or_rev) override;
  std::expected<std::shared_ptr<OutageRepairOwner>, std::string> repair_owner_checked(
      std::string_view session, std::string_view clock, std::string_view lane_inc) override;
  std::pair<std::uint16_t, dc_repair::ReplayStart> dc_repair_request_whole(
      const input::ClientMessage::DcRepair& request) override;
  dc_repair::ReplayStart dc_repair_request_versioned(const input::ClientMessage::DcRepair& request) override;
  std::optional<RepairClockReply> dc_repair_clock(const input::ClientMessage::DcRepairClock& request) override;
  bool queue_repair_answer(std::string_view json) override;
  bool reference_episode_open(std::uint32_t sid) override;
  void receiver_hole_failed(std::uint32_t sid, std::optional<std::uint32_t> epoch,
                            const dc_outage::RequestHole& hole) override;
  std::expected<KeyGo, KeyRefusal> check_stream(const KeyRequestFacts& facts, std::uint64_t now_us) override;
  bool actor_recovery_attached() override;
  std::shared_ptr<const void> retain_producer(std::uint32_t sid) override;
  void request_actor_recovery_evidence(const RecoveryEvidence& evidence) override;
  // WebTransport lanes name no units; data-channel lanes do.
  std::optional<std::uint32_t> unnamed_loss(const KeyRequestFacts& facts, std::uint64_t now_us) override;

 private:
  FeedbackBookParts parts_;
};

// The outage checks of a lane's repair handle as the hole check asks them:
// its identity, its wire generation, and the viewer's applied-hole report
// (known answers "covered", applied "accepted").
std::shared_ptr<OutageRepairOwner> handle_outage_repair(std::shared_ptr<dc_repair::Handle> handle);

// The stream registry and forced key frames of the capture chains, armed
// through `keys` (the capture registry's route in the host) and counted on
// `count` (the chains' hints' count in the host).
class RegistryKeyframes final : public SecondaryKeyframes {
 public:
  RegistryKeyframes(std::shared_ptr<adaptive::KeyframeHooks> keys, std::shared_ptr<chain_api::ForcedKeyCount> count)
      : keys_(std::move(keys)), count_(std::move(count)) {}
  bool active(std::uint32_t sid) override;
  bool registered(std::uint32_t sid) override;
  void force_keyframe(std::uint32_t sid) override;

 private:
  std::shared_ptr<adaptive::KeyframeHooks> keys_;
  std::shared_ptr<chain_api::ForcedKeyCount> count_;
};

}  // namespace tavric_host::control::owners
