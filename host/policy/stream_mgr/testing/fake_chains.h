// Test doubles for the stream manager's ports: chains whose start, readiness
// and teardown a test scripts, and a route retirement that records each call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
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
