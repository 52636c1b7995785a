#include "host/chains/chain_adapter/au_source/startup_claim.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "host/chains/chain_adapter/au_source/key_producer.h"
#include "host/chains/chain_adapter/capture_startup_side.h"

namespace tavric_host::chain_adapter::au_source {
namespace {

namespace cw = capture_mac::warm_startup;

// The claim's view as the warm start-up reads it. Its id folds the claim's
// lease, stream and generation, so two sessions' proofs are told apart.
class ActorStartupView final : public cw::WarmStartupView {
 public:
  explicit ActorStartupView(PreparedKeyframeView view) : view_(std::move(view)) {}

  std::uint64_t id() const override {
    const ClaimIdentity& identity = view_.identity();
    return (identity.lease.value() << 32) ^ (std::uint64_t{identity.sid} << 24) ^ identity.generation.value();
  }
  bool is_current() const override { return view_.is_current(); }
  std::optional<std::pair<tavric_host_control::model::stream::SourceSel, std::uint32_t>> bound_primary_source()
      const override {
    auto bound = view_.bound_primary_source();
    if (!bound) return std::nullopt;
    return std::pair(actor_source(bound->first), bound->second.value());
  }
  bool same_authority(const cw::WarmStartupView& other) const override {
    const auto* actor = dynamic_cast<const ActorStartupView*>(&other);
    return actor != nullptr && view_.same_authority(actor->view_);
  }

 private:
  PreparedKeyframeView view_;
};

class GateStartupClaim final : public NativeStartupClaim {
 public:
  explicit GateStartupClaim(std::unique_ptr<ChainPreparedKey> key)
      : key_(std::move(key)), view_(std::make_shared<ActorStartupView>(key_->key().view())) {}

  bool is_current() const override { return key_ && key_->key().is_current(); }
  // The key is armed at most once; the claim is spent either way.
  bool arm() override {
    if (!key_) return false;
    auto key = std::move(key_);
    return std::move(*key).arm();
  }
  std::shared_ptr<const cw::WarmStartupView> view() const override { return view_; }

 private:
  std::unique_ptr<ChainPreparedKey> key_;
  std::shared_ptr<const ActorStartupView> view_;
};

}  // namespace

std::unique_ptr<lane_pump::native_pump::StartupClaim> native_startup_claim(std::unique_ptr<feedback::PreparedKey> key) {
  auto* chain_key = dynamic_cast<ChainPreparedKey*>(key.get());
  if (chain_key == nullptr) return nullptr;
  (void)key.release();
  return std::make_unique<GateStartupClaim>(std::unique_ptr<ChainPreparedKey>(chain_key));
}

}  // namespace tavric_host::chain_adapter::au_source
