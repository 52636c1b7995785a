// A scriptable recovery watch for the presentation side's tests: it follows
// one episode, answers with the verdict and mapping a test sets, and records
// what it was told.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/viewer_feedback/native_present/recovery_watch.h"

namespace tavric_host::native_present::testing {

class FakeWatch : public RecoveryWatch {
 public:
  explicit FakeWatch(std::uint64_t episode) : episode(episode) {}

  std::uint64_t episode;
  WatchOutcome verdict = WatchOutcome::Open;
  std::optional<RecoveryMapping> written;           // what `mapping` and `contains_timestamp` see
  std::optional<Instant> wake;                      // `wake_at`
  bool accept_writes = true;                        // `observe_write`'s answer
  std::optional<WatchOutcome> verdict_on_evidence;  // the verdict evidence turns an Open one into
  std::vector<Instant> evidence;                    // `record_evidence` calls
  std::vector<std::uint32_t> facts;                 // `record_fact` timestamps
  std::vector<RecoveryMapping> progress;            // `record_fresh_progress` calls
  int finished = 0;
  int ticks = 0;
  std::weak_ptr<PresentationProtocol> presentation;

  WatchOutcome reconcile(std::uint64_t k, Instant, bool) override {
    return k == episode ? verdict : WatchOutcome::Retired;
  }
  std::optional<RecoveryMapping> mapping(std::uint64_t k) override { return k == episode ? written : std::nullopt; }
  void finish(std::uint64_t k) override {
    if (k != episode) return;
    ++finished;
    if (verdict == WatchOutcome::Open) verdict = WatchOutcome::Retired;
  }
  void record_fact(std::uint64_t k, std::uint32_t rtp_ts, Instant) override {
    if (k == episode) facts.push_back(rtp_ts);
  }
  bool record_evidence(std::uint64_t k, const IdleAnchor& anchor, Instant at) override {
    if (k != episode || !written || written->anchor != anchor) return false;
    evidence.push_back(at);
    if (verdict_on_evidence && verdict == WatchOutcome::Open) verdict = *verdict_on_evidence;
    return true;
  }
  bool record_fresh_progress(std::uint64_t k, const RecoveryMapping& p) override {
    if (k != episode) return false;
    progress.push_back(p);
    return false;
  }
  bool contains_timestamp(std::uint64_t k, std::uint32_t rtp_ts) override {
    return k == episode && written && written->rtp_ts == rtp_ts;
  }
  bool observe_write(std::uint64_t k, const RecoveryMapping& m, std::weak_ptr<PresentationProtocol> p) override {
    if (k != episode || !accept_writes) return false;
    written = m;
    presentation = std::move(p);
    return true;
  }
  std::optional<platform::runtime::watch::Receiver<recovery_publication::NativeOutput>> subscribe(
      std::uint64_t) override {
    return std::nullopt;
  }
  void tick(Instant) override { ++ticks; }
  std::optional<Instant> wake_at() override { return wake; }
};

}  // namespace tavric_host::native_present::testing
