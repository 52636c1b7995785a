// A key producer that records what it was asked: each preparation (reason,
// loudness), each attached evidence and each arm. The test decides whether a
// key can be prepared and what arming answers, and can call the checks the
// egress installed.
//
//   auto producer = std::make_shared<FakeKeyProducer>();
//   producer->arm_answer = false;                      // the chain refuses
//   hub->request_actor_recovery_evidence(1, *producer, reason, std::nullopt);
//   EXPECT_EQ(producer->log->prepared.size(), 1u);
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/feedback/actor_recovery.h"

namespace tavric_host::feedback::testing {

struct KeyLog {
  std::vector<std::pair<KeyframeReason, bool>> prepared;  // (reason, loud)
  std::vector<std::optional<KeyEvidence>> armed;          // the evidence each armed key carried
};

class FakePreparedKey final : public PreparedKey {
 public:
  FakePreparedKey(std::shared_ptr<KeyLog> log, bool answer) : log_(std::move(log)), answer_(answer) {}
  bool equivalent_to(const PreparedRecovery&) const override { return false; }
  void attach_evidence(const KeyEvidence& evidence) override { evidence_ = evidence; }
  bool arm() && override {
    log_->armed.push_back(evidence_);
    return answer_;
  }

 private:
  std::shared_ptr<KeyLog> log_;
  bool answer_;
  std::optional<KeyEvidence> evidence_;
};

class FakeKeyProducer final : public KeyProducer {
 public:
  std::shared_ptr<KeyLog> log = std::make_shared<KeyLog>();
  bool can_prepare = true;
  bool arm_answer = true;
  bool pending = false;
  Check admission;
  Check withhold;

  void set_checks(Check admit, Check hold) override {
    admission = std::move(admit);
    withhold = std::move(hold);
  }
  std::unique_ptr<PreparedKey> prepare(KeyframeReason reason, bool loud) const override {
    log->prepared.emplace_back(reason, loud);
    if (!can_prepare) return nullptr;
    return std::make_unique<FakePreparedKey>(log, arm_answer);
  }
  bool native_key_pending() const override { return pending; }
};

}  // namespace tavric_host::feedback::testing
