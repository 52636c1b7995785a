#include "host/chains/chain_adapter/capture_startup_side.h"

#include <chrono>
#include <utility>
#include <variant>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/startup_cache.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/policy/adaptive/hevc.h"

namespace tavric_host::chain_adapter {
namespace {

namespace rt = platform::runtime;
namespace np = lane_pump::native_pump;
namespace cw = capture_mac::warm_startup;
using PumpCodec = lane_pump::native_payload::NativeCodec;

native_policy::NativeCodec policy_codec(PumpCodec codec) {
  switch (codec) {
    case PumpCodec::Hevc: return native_policy::NativeCodec::Hevc;
    case PumpCodec::Av1: return native_policy::NativeCodec::Av1;
    case PumpCodec::H264: break;
  }
  return native_policy::NativeCodec::H264;
}

np::WarmReplacement pump_replacement(cw::WarmStartupReplacement r) {
  switch (r) {
    case cw::WarmStartupReplacement::Waiting: return np::WarmReplacement::Waiting;
    case cw::WarmStartupReplacement::Ready: return np::WarmReplacement::Ready;
    case cw::WarmStartupReplacement::Refused: break;
  }
  return np::WarmReplacement::Refused;
}

// The capture side's fence as the pump holds it; dropping it finishes.
class CaptureWarmFence final : public np::WarmFence {
 public:
  explicit CaptureWarmFence(cw::WarmStartupFence fence) : fence_(std::move(fence)) {}
  bool matches(const video_au::BaseAu& unit) const override { return fence_.matches(unit); }
  bool owner_current() const override { return fence_.owner_current(); }
  std::function<bool()> release_check() const override { return fence_.release_check(); }
  np::WarmReplacement replacement_state(const video_au::BaseAu& unit) const override {
    return pump_replacement(fence_.replacement_state(unit));
  }
  bool accepts_replacement_claim(const np::StartupClaim& claim) const override {
    const auto* with_view = dynamic_cast<const NativeStartupClaim*>(&claim);
    const auto view = with_view ? with_view->view() : nullptr;
    return view && fence_.accepts_replacement_claim(*view);
  }
  std::uint64_t reservation() const override { return fence_.reservation(); }
  std::uint64_t src_gen() const override { return fence_.src_gen(); }
  std::uint32_t min_fid() const override { return fence_.min_fid(); }

 private:
  cw::WarmStartupFence fence_;
};

// A claim handed back unarmed, as the pump's again.
std::unique_ptr<np::StartupClaim> pump_claim(cw::WarmClaimPtr claim) {
  if (!claim) return nullptr;
  return std::unique_ptr<np::StartupClaim>(static_cast<NativeStartupClaim*>(claim.release()));
}

np::WarmPrepared pump_answer(cw::WarmStartupPrepare answer) {
  using Kind = np::WarmPrepared::Kind;
  if (auto* ready = std::get_if<cw::WarmReady>(&answer)) {
    return {.kind = Kind::Fenced, .fence = std::make_unique<CaptureWarmFence>(std::move(ready->fence))};
  }
  if (auto* busy = std::get_if<cw::WarmBusy>(&answer))
    return {.kind = Kind::Busy, .claim = pump_claim(std::move(busy->claim))};
  if (auto* stale = std::get_if<cw::WarmStale>(&answer))
    return {.kind = Kind::Stale, .claim = pump_claim(std::move(stale->claim))};
  if (auto* unsupported = std::get_if<cw::WarmUnsupported>(&answer))
    return {.kind = Kind::Unavailable, .claim = pump_claim(std::move(unsupported->claim))};
  return {.kind = Kind::Refused};
}

}  // namespace

rt::Task<std::optional<np::CachedStartupAu>> CaptureStartupSide::take_seeded_startup_au(std::uint64_t reservation,
                                                                                        bool hevc) {
  auto taking = cw::take_seeded_native_startup_au(*primary_, reservation, hevc);
  auto taken = co_await std::move(taking);
  if (!taken) co_return std::nullopt;
  auto unit = taken->au;
  auto held = std::make_shared<cw::NativeStartupCachedAu>(std::move(*taken));
  co_return np::CachedStartupAu{.unit = std::move(unit),
                                .still_current = std::make_shared<const std::function<bool(bool)>>([held](bool h) {
                                  return held->still_current(h, cw::native_startup_au_cache_on(),
                                                             std::chrono::steady_clock::now());
                                })};
}

bool CaptureStartupSide::warm_startup_required(std::uint64_t reservation) {
  return cw::warm_native_startup_required(*primary_, reservation);
}

void CaptureStartupSide::stage_seeded_startup_key(std::uint64_t /*expected_src_gen*/, std::uint64_t reservation) {
  // The generation comes from the current sink; the pump's does not bind it.
  cw::request_seeded_native_startup_key(*primary_, reservation);
}

std::optional<PumpCodec> CaptureStartupSide::active_codec() const {
  if (primary_->hints().av1_owns_wire()) return PumpCodec::Av1;
  const auto sink = primary_->zc_sink();
  if (!sink || !sink->hevc) return std::nullopt;
  return sink->hevc->chain_wants_hevc(primary_->sid()) ? PumpCodec::Hevc : PumpCodec::H264;
}

rt::Task<np::WarmPrepared> CaptureStartupSide::prepare_warm_startup(std::unique_ptr<np::StartupClaim> claim,
                                                                    std::uint64_t reservation, PumpCodec codec,
                                                                    rt::Instant deadline) {
  auto* with_view = dynamic_cast<NativeStartupClaim*>(claim.get());
  if (with_view == nullptr)
    co_return np::WarmPrepared{.kind = np::WarmPrepared::Kind::Unavailable, .claim = std::move(claim)};
  (void)claim.release();
  auto preparing = cw::prepare_warm_native_startup(*primary_, cw::WarmClaimPtr(with_view), reservation,
                                                   policy_codec(codec), deadline);
  auto answer = co_await std::move(preparing);
  co_return pump_answer(std::move(answer));
}

}  // namespace tavric_host::chain_adapter
