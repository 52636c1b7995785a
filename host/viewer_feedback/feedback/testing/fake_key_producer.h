// A key producer that records what it was asked: each preparation (reason,
// loudness), each attached evidence and each arm. The test decides whether a
// key can be prepared and what arming answers, and can call the checks the
// egress installed.
//
//   auto producer = std::make_shared<FakeKeyProducer>();
//   producer->arm_answer = false;                      // the chain refuses
//   hub->actor_recovery().request_actor_recovery_evidence(1, *producer, reason, std::nullopt);
//   EXPECT_EQ(producer->log->prepared.size(), 1u);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/viewer_feedback/feedback/actor_recovery.h"

namespace tavric_host::feedback::testing {

// What a budgeted recovery carries besides the caller's evidence.
struct KeyExtras {
  std::optional<KeyFreshnessFailure> failure;
  std::optional<DeliveredKeyDiscard> discard;
  std::optional<std::uint64_t> plan_revision;
  friend bool operator==(const KeyExtras&, const KeyExtras&) = default;
};

struct KeyLog {
  std::vector<std::pair<KeyframeReason, bool>> prepared;  // (reason, loud)
  std::vector<std::optional<KeyEvidence>> armed;          // the evidence each armed key carried
  std::vector<KeyExtras> armed_extras;                    // in the same order
  std::size_t armed_native = 0;
  std::size_t armed_source = 0;
};

class FakePreparedKey final : public PreparedKey {
 public:
  FakePreparedKey(std::shared_ptr<KeyLog> log, bool answer, std::optional<std::uint32_t> sid = std::nullopt,
                  std::optional<std::uint64_t> unit_gen = std::nullopt,
                  std::optional<ArmedNativeKey> native = std::nullopt,
                  std::optional<SourceKeyClaim> source_claim = std::nullopt)
      : log_(std::move(log)),
        answer_(answer),
        sid_(sid),
        unit_gen_(unit_gen),
        native_(std::move(native)),
        source_claim_(std::move(source_claim)) {}
  bool equivalent_to(const PreparedRecovery&) const override { return false; }
  void attach_evidence(const KeyEvidence& evidence) override { evidence_ = evidence; }
  void attach_freshness_failure(const KeyFreshnessFailure& failure) override { extras_.failure = failure; }
  void attach_delivered_discard(const DeliveredKeyDiscard& discard) override { extras_.discard = discard; }
  void attach_plan_revision(std::uint64_t revision) override { extras_.plan_revision = revision; }
  std::optional<std::uint32_t> request_sid() const override { return sid_; }
  std::optional<std::uint64_t> unit_generation() const override { return unit_gen_; }
  bool arm() && override {
    log_->armed.push_back(evidence_);
    log_->armed_extras.push_back(extras_);
    return answer_;
  }
  std::optional<ArmedNativeKey> arm_native() && override {
    ++log_->armed_native;
    return native_;
  }
  std::optional<SourceKeyClaim> arm_source_recovery() && override {
    ++log_->armed_source;
    return source_claim_;
  }
  const KeyExtras& extras() const noexcept { return extras_; }

 private:
  std::shared_ptr<KeyLog> log_;
  bool answer_;
  std::optional<std::uint32_t> sid_;
  std::optional<std::uint64_t> unit_gen_;
  std::optional<ArmedNativeKey> native_;
  std::optional<SourceKeyClaim> source_claim_;
  std::optional<KeyEvidence> evidence_;
  KeyExtras extras_;
};

class FakeKeyProducer final : public KeyProducer {
 public:
  std::shared_ptr<KeyLog> log = std::make_shared<KeyLog>();
  bool can_prepare = true;
  bool arm_answer = true;
  bool pending = false;
  std::optional<std::uint32_t> sid;            // what the prepared key says its stream is
  std::optional<std::uint64_t> unit_gen;       // the source generation it follows
  std::optional<ArmedNativeKey> native;        // what arming as a native recovery answers
  std::optional<SourceKeyClaim> source_claim;  // what arming as a source recovery answers
  Check admission;
  Check withhold;

  void set_checks(Check admit, Check hold) override {
    admission = std::move(admit);
    withhold = std::move(hold);
  }
  std::unique_ptr<PreparedKey> prepare(KeyframeReason reason, bool loud) const override {
    log->prepared.emplace_back(reason, loud);
    if (!can_prepare) return nullptr;
    return std::make_unique<FakePreparedKey>(log, arm_answer, sid, unit_gen, native, source_claim);
  }
  bool native_key_pending() const override { return pending; }
};

}  // namespace tavric_host::feedback::testing
