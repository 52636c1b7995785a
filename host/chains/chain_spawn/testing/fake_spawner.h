// A spawner for tests: each start runs a producer thread that keeps its base
// sender and ends only when the test releases it, so a test decides when a
// producer sends, ends or never ends. The producer threads share the fake's
// state, so a producer left running never outlives what it waits on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/capture/capture_mac/chain.h"
#include "host/chains/chain_spawn/chain_spawn.h"

namespace tavric_host::chain_spawn::testing {

class FakeSpawner final : public ChainSpawner {
 public:
  struct Started {
    std::uint32_t sid = 0;
    SourceSel source;
    bool primary = false;
    bool chroma = false;
    // The seed the primary's start was given, none without one.
    NativeStartupSeed seed;
  };

  StartResult start(std::uint32_t sid, SourceSel source, std::uint32_t, BaseSender base) override {
    return launch(sid, source, false, false, std::move(base));
  }
  void stop(std::uint32_t sid) override {
    std::lock_guard lock(s_->mu);
    s_->stops.push_back(sid);
  }
  // Producers "run" on the chains of `chains`, as the real spawner's do on
  // the host's; none: a registry of the fake's own.
  explicit FakeSpawner(std::shared_ptr<capture_mac::chain::ChainRegistry> chains = nullptr)
      : chains_(chains ? std::move(chains) : capture_mac::chain::ChainRegistry::make()) {}
  const std::shared_ptr<capture_mac::chain::ChainRegistry>& chains() const override { return chains_; }
  StartResult start_primary(SourceSel source, std::uint32_t, std::uint32_t, BaseSender base,
                            std::optional<ChromaSender> chroma, NativeStartupSeed seed) override {
    return launch(0, source, true, chroma.has_value(), std::move(base), std::move(seed));
  }

  // Sends one unit on the newest producer of `sid`; false before it started.
  bool send(std::uint32_t sid, video_au::BaseAu unit) {
    std::lock_guard lock(s_->mu);
    const auto it = s_->senders.find(sid);
    return it != s_->senders.end() && it->second.send(std::move(unit)).has_value();
  }
  // Lets every producer of `sid` started so far end.
  void release(std::uint32_t sid) {
    std::lock_guard lock(s_->mu);
    s_->released.push_back(sid);
    s_->senders.erase(sid);
    s_->wake.notify_all();
  }
  void release_all() {
    std::lock_guard lock(s_->mu);
    s_->all_released = true;
    s_->senders.clear();
    s_->wake.notify_all();
  }
  // Returns once `n` producer threads have begun (and so carry their names).
  void await_running(std::size_t n) {
    std::unique_lock lock(s_->mu);
    s_->wake.wait(lock, [&] { return s_->running >= n; });
  }

  std::vector<Started> starts() {
    std::lock_guard lock(s_->mu);
    return s_->starts;
  }
  std::vector<std::uint32_t> stops() {
    std::lock_guard lock(s_->mu);
    return s_->stops;
  }
  // The next start fails with this text.
  void refuse_next(std::string text) {
    std::lock_guard lock(s_->mu);
    s_->refuse = std::move(text);
  }
  // Starts return no thread handle.
  void set_detached(bool detached) {
    std::lock_guard lock(s_->mu);
    s_->detached = detached;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable wake;
    std::map<std::uint32_t, BaseSender> senders;
    std::vector<std::uint32_t> released;
    bool all_released = false;
    std::size_t running = 0;
    std::optional<std::string> refuse;
    bool detached = false;
    std::vector<Started> starts;
    std::vector<std::uint32_t> stops;
  };

  StartResult launch(std::uint32_t sid, SourceSel source, bool primary, bool chroma, BaseSender base,
                     NativeStartupSeed seed = nullptr) {
    std::lock_guard lock(s_->mu);
    if (s_->refuse) return std::unexpected(*std::exchange(s_->refuse, std::nullopt));
    s_->starts.push_back({sid, source, primary, chroma, std::move(seed)});
    s_->senders.insert_or_assign(sid, base);
    if (s_->detached) return std::optional<ProducerThread>();
    const std::size_t seen = s_->released.size();
    return std::optional<ProducerThread>(platform::runtime::spawn_thread(
        primary ? "tavric-sck-zc-capture" : "tavric-chain-" + std::to_string(sid), [s = s_, sid, seen] {
          std::unique_lock wait(s->mu);
          ++s->running;
          s->wake.notify_all();
          s->wake.wait(wait, [&] {
            if (s->all_released) return true;
            for (std::size_t i = seen; i < s->released.size(); ++i) {
              if (s->released[i] == sid) return true;
            }
            return false;
          });
        }));
  }

  std::shared_ptr<capture_mac::chain::ChainRegistry> chains_;
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace tavric_host::chain_spawn::testing
