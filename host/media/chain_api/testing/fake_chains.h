// A host's chains without the capture side, for tests of the code that sees
// them only as `ChainPort`s in a `ChainDirectory`: each chain records what it
// was asked (keys, recoveries, stops, window resizes) and reports what the
// test sets (its generation, source, geometry, last base unit time).
//
//   auto chains = std::make_shared<chain_api::testing::FakeChainDirectory>();
//   chains->fake(4)->last_base_au.store(now_us);   // stream 4 delivered just now
//   chains->find(7);                               // none: stream 7 has no chain
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host/media/chain_api/chain_port.h"

namespace tavric_host::chain_api::testing {

class FakeChain final : public ChainPort {
 public:
  explicit FakeChain(std::uint32_t sid, std::shared_ptr<ChainHints> hints = std::make_shared<ChainHints>())
      : sid_(sid), hints_(std::move(hints)) {}

  std::uint32_t sid() const noexcept override { return sid_; }
  std::uint64_t generation() const noexcept override { return generation_value.load(); }
  ChainHints& hints() const noexcept override { return *hints_; }
  const std::shared_ptr<ChainHints>& shared_hints() const noexcept override { return hints_; }

  std::optional<SourceSel> source() const override {
    std::lock_guard lock(mu_);
    return source_;
  }
  void set_source(const SourceSel& sel) override {
    std::lock_guard lock(mu_);
    source_ = sel;
    generation_value.fetch_add(1);
  }
  bool automatic_display_removed() const override { return false; }
  std::optional<DesktopGeometry> desktop_geometry() const override {
    std::lock_guard lock(mu_);
    return geometry;
  }
  void note_window_resize(std::uint32_t window_id, Dims size) override {
    std::lock_guard lock(mu_);
    resizes.emplace_back(window_id, size);
  }

  void note_base_subscriber() noexcept override {
    if (audience_.load() < 2) audience_.fetch_add(1);
  }
  std::uint8_t audience() const noexcept override { return audience_.load(); }
  std::uint64_t last_base_au_us() const noexcept override { return last_base_au.load(); }

  void arm_force_kf() noexcept override { keys_armed.fetch_add(1); }
  void request_recover() noexcept override { recoveries.fetch_add(1); }
  void request_stop() noexcept override { stops.fetch_add(1); }

  // Set by the test.
  std::atomic<std::uint64_t> generation_value{0};
  std::atomic<std::uint64_t> last_base_au{0};
  std::optional<DesktopGeometry> geometry;
  // What the chain was asked.
  std::atomic<std::uint32_t> keys_armed{0};
  std::atomic<std::uint32_t> recoveries{0};
  std::atomic<std::uint32_t> stops{0};
  std::vector<std::pair<std::uint32_t, Dims>> resizes;

 private:
  std::uint32_t sid_;
  std::shared_ptr<ChainHints> hints_;
  mutable std::mutex mu_;
  std::optional<SourceSel> source_;
  std::atomic<std::uint8_t> audience_{0};
};

// Chains made on first use, sharing one set of hints (as the capture
// registry's do); `arm_force_kf` arms the chain(s) and records the request.
class FakeChainDirectory final : public ChainDirectory {
 public:
  struct KeyRequest {
    bool all_streams = false;
    std::uint32_t sid = 0;
    friend bool operator==(const KeyRequest&, const KeyRequest&) = default;
  };

  std::shared_ptr<ChainPort> primary() override { return fake(0); }
  std::shared_ptr<ChainPort> chain_for(std::uint32_t sid) override { return fake(sid); }
  std::shared_ptr<ChainPort> find(std::uint32_t sid) override {
    std::lock_guard lock(mu_);
    const auto it = chains_.find(sid);
    return it == chains_.end() ? nullptr : it->second;
  }
  void arm_force_kf(bool all_streams, std::uint32_t sid) override {
    std::vector<std::shared_ptr<FakeChain>> armed;
    {
      std::lock_guard lock(mu_);
      key_requests.push_back({all_streams, sid});
      if (all_streams) {
        for (const auto& [id, chain] : chains_) armed.push_back(chain);
      }
    }
    if (!all_streams) armed.push_back(fake(sid));
    for (const auto& chain : armed) chain->arm_force_kf();
  }
  std::shared_ptr<ForcedKeyCount> forced_keys() override {
    return std::shared_ptr<ForcedKeyCount>(hints_, &hints_->forced_keys);
  }

  // The stream's chain as its fake, made on first use.
  std::shared_ptr<FakeChain> fake(std::uint32_t sid) {
    std::lock_guard lock(mu_);
    auto& slot = chains_[sid];
    if (!slot) slot = std::make_shared<FakeChain>(sid, hints_);
    return slot;
  }

  std::vector<KeyRequest> key_requests;

 private:
  std::shared_ptr<ChainHints> hints_ = std::make_shared<ChainHints>();
  std::mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<FakeChain>> chains_;
};

}  // namespace tavric_host::chain_api::testing
