#include "host/capture/capture_mac/chain_handed.h"

#include <utility>

namespace tavric_host::capture_mac::chain {

HandedDown::HandedDown(std::weak_ptr<ChainRegistry> registry, native_policy::Policy policy,
                       chain_ladder::ChainLadders ladders,
                       std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode)
    : registry_(std::move(registry)),
      native_policy_(std::move(policy)),
      ladders_(std::move(ladders)),
      game_mode_(std::move(game_mode)) {
  game_mode_now_.store(game_mode_.get(), std::memory_order_release);
}

void HandedDown::hand_down(native_policy::Policy policy, chain_ladder::ChainLadders ladders,
                           std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode) {
  std::lock_guard lock(mu_);
  native_policy_ = std::move(policy);
  ladders_ = std::move(ladders);
  if (game_mode_ && game_mode_ != game_mode) handed_game_modes_.push_back(game_mode_);
  game_mode_ = std::move(game_mode);
  game_mode_now_.store(game_mode_.get(), std::memory_order_release);
}

void HandedDown::hand_fact_sinks(const std::shared_ptr<chain_facts::SinkTable>& sinks) {
  std::lock_guard lock(mu_);
  fact_sinks_ = sinks;
}

native_policy::Policy HandedDown::native_policy() const {
  std::lock_guard lock(mu_);
  return native_policy_;
}

chain_ladder::ChainLadders HandedDown::ladders() const {
  std::lock_guard lock(mu_);
  return ladders_;
}

std::shared_ptr<chain_facts::SinkTable> HandedDown::fact_sinks() const {
  std::lock_guard lock(mu_);
  return fact_sinks_.lock();
}

std::shared_ptr<const tavric_host::game_mode::GameMode> HandedDown::shared_game_mode() const {
  std::lock_guard lock(mu_);
  return game_mode_;
}

}  // namespace tavric_host::capture_mac::chain
