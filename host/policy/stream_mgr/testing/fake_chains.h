// Test doubles for the stream manager's ports: chains whose start, readiness
// and teardown a test scripts, a capture backend over them, an observer and a
// route retirement that record each call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/policy/stream_mgr/stream_mgr.h"

namespace tavric_host::stream_mgr::testing {

class FakeChains final : public StreamChains {
 public:
  std::optional<StreamError> spawn(StreamId sid, const SourceSel& source, std::uint32_t bitrate) override {
    std::lock_guard lock(mu_);
    spawned.push_back({sid, source, bitrate});
    if (refuse_next) return std::exchange(refuse_next, std::nullopt);
    live_.insert(sid.value());
    return std::nullopt;
  }
  LaunchReadiness await_ready(StreamId sid, std::chrono::milliseconds bound) override {
    std::function<void(StreamId)> hook;
    LaunchReadiness answer;
    {
      std::lock_guard lock(mu_);
      bounds.push_back(bound);
      hook = during_wait;
      answer = stalled.contains(sid.value()) ? LaunchReadiness{false, "Starting"} : LaunchReadiness{true, "Ready"};
    }
    if (hook) hook(sid);
    return answer;
  }
  bool teardown(StreamId sid) override {
    std::lock_guard lock(mu_);
    torn.push_back(sid);
    if (stuck.contains(sid.value())) return false;
    live_.erase(sid.value());
    return true;
  }
  bool has_live_chain(StreamId sid) override {
    std::lock_guard lock(mu_);
    return live_.contains(sid.value());
  }
  std::size_t live_count() {
    std::lock_guard lock(mu_);
    return live_.size();
  }

  struct Spawned {
    StreamId sid;
    SourceSel source;
    std::uint32_t bitrate = 0;
  };
  // Set before the calls they shape; read after.
  std::optional<StreamError> refuse_next;
  std::set<std::uint32_t> stalled;  // never ready
  std::set<std::uint32_t> stuck;    // never stop
  std::function<void(StreamId)> during_wait;
  std::vector<Spawned> spawned;
  std::vector<std::chrono::milliseconds> bounds;
  std::vector<StreamId> torn;

 private:
  std::mutex mu_;
  std::set<std::uint32_t> live_;
};

// A capture backend over fake chains: an extra stream without a live chain
// is refused as the platform's backend refuses it; otherwise each switch moves
// the chain's generation (stream 0 answers 0). `during_switch` runs inside
// the call, where a racing transaction lands.
class FakeBackend final : public CaptureBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeChains> chains) : chains_(std::move(chains)) {}
  std::expected<std::uint64_t, std::string> retarget(StreamId sid, const SourceSel& target) override {
    std::function<void(StreamId)> hook;
    {
      std::lock_guard lock(mu_);
      calls.push_back({sid, target});
      hook = during_switch;
    }
    if (hook) hook(sid);
    if (!sid.is_primary() && !chains_->has_live_chain(sid))
      return std::unexpected("no live chain for sid " + sid.display());
    std::lock_guard lock(mu_);
    if (refuse_with) return std::unexpected(*refuse_with);
    return sid.is_primary() ? 0 : ++generations_[sid.value()];
  }
  struct Call {
    StreamId sid;
    SourceSel target;
  };
  // Set before the calls they shape; read after.
  std::function<void(StreamId)> during_switch;
  std::optional<std::string> refuse_with;
  std::vector<Call> calls;

 private:
  std::shared_ptr<FakeChains> chains_;
  std::mutex mu_;
  std::map<std::uint32_t, std::uint64_t> generations_;
};

// Records the retarget notifications in order: "claim 1 Window(5)".
class RecordingObserver final : public TxObserver {
 public:
  void on_claim(StreamId sid, const SourceSel& target) override { note("claim", sid, target); }
  void on_commit(StreamId sid, const SourceSel& target) override {
    note("commit", sid, target);
    if (after_commit) after_commit(sid);
  }
  void on_release(StreamId sid, const SourceSel& target) override { note("release", sid, target); }

  std::vector<std::string> events;
  // Runs after a commit's notice, before the retarget answers.
  std::function<void(StreamId)> after_commit;

 private:
  void note(const char* what, StreamId sid, const SourceSel& target) {
    std::lock_guard lock(mu_);
    events.push_back(std::string(what) + " " + sid.display() + " " + target.debug());
  }
  std::mutex mu_;
};

class FakeRoutes final : public RouteRetirement {
 public:
  struct Retired {
    StreamId sid;
    std::uint32_t gen = 0;
    std::string why;
  };
  std::uint64_t authority_state() override { return state; }
  std::uint8_t issue_route_retirement(StreamId, std::uint32_t, std::uint64_t) override { return issue_status; }
  std::uint8_t submit_retirement(StreamId sid, std::uint32_t gen, std::uint64_t, const std::string& why) override {
    std::lock_guard lock(mu_);
    retired.push_back({sid, gen, why});
    return submit_status;
  }
  void quarantine(std::uint64_t, const std::string& why) override {
    std::lock_guard lock(mu_);
    quarantined.push_back(why);
  }

  std::uint64_t state = 0;
  std::uint8_t issue_status = 0;
  std::uint8_t submit_status = 0;
  std::vector<Retired> retired;
  std::vector<std::string> quarantined;

 private:
  std::mutex mu_;
};

}  // namespace tavric_host::stream_mgr::testing
