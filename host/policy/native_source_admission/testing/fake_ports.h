// Scriptable neighbours of native source admission for tests: the native
// policy's works and caps, a chain ladder holding one plan per stream (it
// installs a requested grant and bumps the revision, and wakes plan
// watchers), a receipt and a selection that record what they are told, and
// the clocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host/media/native_source_work/testing/fakes.h"
#include "host/policy/native_source_admission/ports.h"
#include "host/policy/native_source_admission/revalidation.h"

namespace tavric_host::native_source_admission::testing {

class FakeReceipt final : public ReceiptLink {
 public:
  std::shared_ptr<const void> owner() const override { return owner_; }
  ReceiptFacts facts() const override {
    std::lock_guard lock(mutex);
    return facts_;
  }
  Instant pin_receiver_window(Instant start, Instant end) const override {
    std::lock_guard lock(mutex);
    if (!facts_.receiver_window || facts_.receiver_window->second != end) facts_.receiver_window = {start, end};
    return facts_.receiver_window->first;
  }
  void source_observation(const SourceObservation& observation) const override {
    std::lock_guard lock(mutex);
    observations.push_back(observation);
  }
  void bind_timeline(std::uint64_t allocator) const override {
    std::lock_guard lock(mutex);
    timelines.push_back(allocator);
  }
  native_source_work::NativeReceipt ledger_receipt() const override { return ledger; }

  std::shared_ptr<const void> owner_;
  mutable ReceiptFacts facts_;
  native_source_work::NativeReceipt ledger = std::make_shared<native_source_work::testing::FakeReceipt>(1);
  mutable std::mutex mutex;
  mutable std::vector<SourceObservation> observations;
  mutable std::vector<std::uint64_t> timelines;
};

class FakeSelection final : public SelectionLink {
 public:
  std::optional<SourceClaim> native_source_claim(std::uint64_t source) const override {
    if (!claim || source != claim_source) return std::nullopt;
    return claim;
  }
  bool full_source_admission(std::uint64_t, const source_plan::SourceRecovery&) const override { return full; }
  bool excluded() const override { return exclusion; }
  bool token_current() const override { return current; }
  Receipt diagnostic_receipt() const override { return receipt; }

  std::optional<SourceClaim> claim;
  std::uint64_t claim_source = 0;
  bool full = false;
  bool exclusion = false;
  bool current = true;
  Receipt receipt;
  // Set when the selection is dropped (its claim handed back).
  std::shared_ptr<bool> dropped = std::make_shared<bool>(false);
  ~FakeSelection() override { *dropped = true; }
};

class FakePorts final : public AdmissionPorts {
 public:
  std::vector<Work> primary_source_work() override { return works; }
  std::vector<WorkCap> primary_source_caps(std::uint32_t) override { return caps; }
  bool game_mode() override { return game; }
  std::uint8_t active_codec() override { return codec; }

  std::optional<SourcePlan> source_plan(std::uint32_t sid) override {
    const int n = ++plan_reads;
    if (before_plan_read) before_plan_read(n);
    std::lock_guard lock(mutex);
    const auto it = plans.find(sid);
    if (it == plans.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint64_t> source_plan_revision(std::uint32_t sid) override {
    const int n = ++plan_reads;
    if (before_plan_read) before_plan_read(n);
    std::lock_guard lock(mutex);
    const auto it = plans.find(sid);
    if (it == plans.end()) return std::nullopt;
    return it->second.revision;
  }
  void retire_native_grant_of_spent_claim(std::uint32_t, std::uint64_t) override { ++spent_retirements; }
  bool retire_unused_expired_native_grant(std::uint32_t, std::uint64_t, Instant) override {
    ++expired_retirements;
    return false;
  }
  bool authorize_native_revalidation(const RevalidationRequest& request) override {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    if (!install_grants) return false;
    auto& plan = plans[request.sid];
    plan.native_revalidation =
        source_plan::NativeRevalidation{request.claim.token, request.claim.receipt->ledger_receipt(), request.limits};
    plan.native_key_only = true;
    plan.bump_revision();
    return true;
  }
  void note_source_admitted(std::uint32_t, std::uint64_t) override { ++admitted_notes; }
  void wake_on_source_plan_change(std::uint32_t sid, std::uint64_t revision, const ControlWake& wake) override {
    bool now = false;
    {
      std::lock_guard lock(mutex);
      const auto it = plans.find(sid);
      now = it != plans.end() && it->second.revision != revision;
      if (!now) plan_watchers.emplace_back(sid, wake);
    }
    if (now && wake) (*wake)();
  }
  void note_source_content(std::uint32_t sid, std::uint64_t source, Instant, bool native) override {
    std::lock_guard lock(mutex);
    content_notes.push_back({sid, source, native});
  }
  std::shared_ptr<const void> recovery_owner(std::uint32_t) override { return owner; }
  Instant now() override {
    if (clock_script.empty()) return clock;
    const Instant at = clock_script.front();
    clock_script.erase(clock_script.begin());
    return at;
  }
  std::uint64_t wallclock_us() override { return wall_us; }
  OutcomeCounters& outcomes() override { return counters; }
  DenialLimiter& denials() override { return limiter; }

  // Bumps the stream's plan revision and wakes its watchers.
  void bump_plan(std::uint32_t sid) {
    std::vector<ControlWake> wakes;
    {
      std::lock_guard lock(mutex);
      plans[sid].bump_revision();
      for (auto it = plan_watchers.begin(); it != plan_watchers.end();) {
        if (it->first == sid) {
          wakes.push_back(it->second);
          it = plan_watchers.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& w : wakes) {
      if (w) (*w)();
    }
  }

  std::vector<Work> works;
  std::vector<WorkCap> caps;
  bool game = false;
  std::uint8_t codec = 0;
  std::mutex mutex;
  std::map<std::uint32_t, SourcePlan> plans;
  std::vector<std::pair<std::uint32_t, ControlWake>> plan_watchers;
  std::function<void(int)> before_plan_read;
  std::atomic<int> plan_reads{0};
  std::atomic<int> spent_retirements{0};
  std::atomic<int> expired_retirements{0};
  std::atomic<int> admitted_notes{0};
  bool install_grants = true;
  std::vector<RevalidationRequest> requests;
  struct ContentNote {
    std::uint32_t sid;
    std::uint64_t source;
    bool native;
  };
  std::vector<ContentNote> content_notes;
  std::shared_ptr<const void> owner = std::make_shared<int>(0);
  Instant clock = Instant(std::chrono::seconds(1'000));
  // Answers of the next now() calls, before `clock` again.
  std::vector<Instant> clock_script;
  std::uint64_t wall_us = 5'000'000'000;
  OutcomeCounters counters;
  DenialLimiter limiter;
};

// A stream whose plan needs a revalidation grant: the one service's envelope
// (granted with `work`'s allowance, 3 Mbit/s) expired 10 ms ago, the plan has
// no marker and offers no base. `work` has a fresh 2 Mbit/s service under a
// 5 Mbit/s pacer. Returns the allowance.
inline ladder_alloc::network::NativeVideoAllowance expired_envelope_scene(FakePorts& ports, const Work& work,
                                                                          std::uint64_t source) {
  const Instant now = ports.clock;
  auto allowance = native_source_work::testing::allowance(now - std::chrono::seconds(1),
                                                          now - std::chrono::milliseconds(10), 3'000'000, 2'500'000);
  allowance.sid = 0;
  source_plan::ServiceIdentity service;
  service.envelope = source_plan::ServiceEnvelope{
      allowance.grant.valid_from, allowance.grant.valid_until, allowance.revision, allowance.grant.epoch, 2'000'000, 0};
  service.timeline = allowance.root;
  SourcePlan plan;
  plan.source = source;
  plan.revision = 8;
  plan.targets.base_bitrate_bps = 2'000'000;
  plan.budget = source_plan::Budget::aggregate(2'000'000, 0);
  plan.services = std::make_shared<const std::vector<source_plan::ServiceIdentity>>(
      std::vector<source_plan::ServiceIdentity>{service});
  ports.plans[0] = plan;
  native_source_work::testing::publish_service(work, now, 2'000'000, 5'000'000);
  work.with_state([&](native_source_work::State& s) {
    s.video_allowance = native_source_work::VideoAllowance{allowance, 10'000'000};
  });
  return allowance;
}

// A selection holding a claim of `source` made by `ports`' recovery owner,
// with its deadline a second ahead.
inline std::unique_ptr<FakeSelection> claim_selection(FakePorts& ports, std::uint64_t source) {
  auto receipt = std::make_shared<FakeReceipt>();
  receipt->owner_ = ports.owner;
  receipt->facts_.claim_deadline = ports.clock + std::chrono::seconds(1);
  auto selection = std::make_unique<FakeSelection>();
  selection->claim = SourceClaim{source_plan::Token{ports.owner, nullptr, {1, 2}}, receipt};
  selection->claim_source = source;
  selection->receipt = receipt;
  return selection;
}

// What the congestion controller does when it publishes into a work: one
// more control revision, and its allocation waiter woken outside the lock.
inline void bump_control_revision(const Work& work) {
  std::shared_ptr<std::function<void()>> waiter;
  work.with_state([&](native_source_work::State& s) {
    ++s.control_revision;
    waiter = s.allocation_waiter.lock();
  });
  if (waiter && *waiter) (*waiter)();
}

}  // namespace tavric_host::native_source_admission::testing
