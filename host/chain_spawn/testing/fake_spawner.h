// A spawner for tests: each start runs a producer thread that keeps its base
// sender and ends only when the test releases it, so a test decides when a
// producer sends, ends or never ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/chain_spawn/chain_spawn.h"

namespace tavric_host::chain_spawn::testing {

class FakeSpawner final : public ChainSpawner {
 public:
  struct Started {
    std::uint32_t sid = 0;
    SourceSel source;
    bool primary = false;
    bool chroma = false;
  };

  StartResult start(std::uint32_t sid, SourceSel source, std::uint32_t, BaseSender base) override {
    return launch(sid, source, false, false, std::move(base));
  }
  void stop(std::uint32_t sid) override {
    std::lock_guard lock(mu_);
    stops.push_back(sid);
  }
  StartResult start_primary(SourceSel source, std::uint32_t, std::uint32_t, BaseSender base,
                            std::optional<ChromaSender> chroma) override {
    return launch(0, source, true, chroma.has_value(), std::move(base));
  }

  // Sends one unit on the newest producer of `sid`.
  bool send(std::uint32_t sid, video_au::BaseAu unit) {
    std::lock_guard lock(mu_);
    const auto it = senders_.find(sid);
    return it != senders_.end() && it->second.send(std::move(unit)).has_value();
  }
  // Lets every producer of `sid` end (they also end when `stop_all` runs).
  void release(std::uint32_t sid) {
    std::lock_guard lock(mu_);
    released_.push_back(sid);
    senders_.erase(sid);
    wake_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mu_);
    all_released_ = true;
    senders_.clear();
    wake_.notify_all();
  }

  // Returns once `n` producer threads have begun (and so carry their names).
  void await_running(std::size_t n) {
    std::unique_lock lock(mu_);
    wake_.wait(lock, [&] { return running_ >= n; });
  }

  std::optional<std::string> refuse;  // the next start fails with this text
  bool detached = false;              // starts return no thread handle
  std::vector<Started> starts;
  std::vector<std::uint32_t> stops;

 private:
  StartResult launch(std::uint32_t sid, SourceSel source, bool primary, bool chroma, BaseSender base) {
    std::lock_guard lock(mu_);
    if (refuse) return std::unexpected(*std::exchange(refuse, std::nullopt));
    starts.push_back({sid, source, primary, chroma});
    senders_.insert_or_assign(sid, base);
    if (detached) return std::optional<ProducerThread>();
    const std::size_t generation = released_.size();
    return std::optional<ProducerThread>(platform::runtime::spawn_thread(
        primary ? "tavric-sck-zc-capture" : "tavric-chain-" + std::to_string(sid), [this, sid, generation] {
          std::unique_lock wait(mu_);
          ++running_;
          wake_.notify_all();
          wake_.wait(wait, [&] {
            if (all_released_) return true;
            for (std::size_t i = generation; i < released_.size(); ++i) {
              if (released_[i] == sid) return true;
            }
            return false;
          });
        }));
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::uint32_t, BaseSender> senders_;
  std::vector<std::uint32_t> released_;
  bool all_released_ = false;
  std::size_t running_ = 0;
};

}  // namespace tavric_host::chain_spawn::testing
