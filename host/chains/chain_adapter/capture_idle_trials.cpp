#include "host/chains/chain_adapter/capture_idle_trials.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/encode/encode_vt_mac/loss_book.h"
#include "host/policy/adaptive/hevc.h"
#include "platform/env/env.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::chain_adapter {
namespace {

namespace ip = capture_mac::idle_pli;
namespace np = lane_pump::native_pump;
namespace present = native_present;

// The capture queue asks outside any runtime; the runtime's clock is the
// steady one there.
platform::runtime::Instant now() {
  return platform::runtime::Handle::try_current() ? platform::runtime::now() : std::chrono::steady_clock::now();
}

ip::IdleAnchor trial_anchor(const present::IdleAnchor& a) {
  return ip::IdleAnchor{.src_gen = a.src_gen, .ordinal = a.ordinal, .fid = a.fid};
}

// The peer's ledger as the trials read it.
class LedgerPresentation final : public ip::Presentation {
 public:
  explicit LedgerPresentation(std::shared_ptr<present::NativePresentation> ledger) : ledger_(std::move(ledger)) {}
  bool available() const override { return ledger_->available(); }
  std::optional<ip::IdleAnchor> idle_anchor() const override {
    const auto a = ledger_->idle_anchor(now());
    if (!a) return std::nullopt;
    return trial_anchor(*a);
  }
  bool presented(std::uint64_t src_gen, std::uint32_t fid) const override {
    return ledger_->presented_exact(src_gen, fid);
  }
  std::optional<std::uint32_t> presented_successor(const ip::IdleAnchor& anchor, std::uint32_t trial_fid,
                                                   std::span<const std::uint32_t> successors) const override {
    return ledger_->presented_unsent_trial_successor(
        present::IdleAnchor{.src_gen = anchor.src_gen, .fid = anchor.fid, .ordinal = anchor.ordinal}, trial_fid,
        std::vector<std::uint32_t>(successors.begin(), successors.end()));
  }
  const std::shared_ptr<present::NativePresentation>& ledger() const noexcept { return ledger_; }

 private:
  std::shared_ptr<present::NativePresentation> ledger_;
};

// A claim stays current while it is not armed and the peer's ledger still
// follows its one pump and source.
class LedgerClaimView final : public ip::ClaimView {
 public:
  explicit LedgerClaimView(std::shared_ptr<present::NativePresentation> ledger) : ledger_(std::move(ledger)) {}
  bool current() const override { return !armed.load(std::memory_order_acquire) && ledger_->available(); }
  std::atomic<bool> armed{false};

 private:
  std::shared_ptr<present::NativePresentation> ledger_;
};

// One PLI's key: the native peer's stream is the primary one.
class PliClaim final : public ip::TrialClaim {
 public:
  PliClaim(std::function<bool()> arm, std::shared_ptr<present::NativePresentation> ledger)
      : arm_(std::move(arm)), view_(std::make_shared<LedgerClaimView>(std::move(ledger))) {}
  bool primary() const override { return true; }
  std::shared_ptr<const ip::ClaimView> view() const override { return view_; }
  bool arm() override {
    if (view_->armed.exchange(true, std::memory_order_acq_rel)) return false;
    return arm_ && arm_();
  }

 private:
  std::function<bool()> arm_;
  std::shared_ptr<LedgerClaimView> view_;
};

class ChainPorts final : public ip::TrialPorts {
 public:
  explicit ChainPorts(std::shared_ptr<capture_mac::chain::CaptureChain> primary) : primary_(std::move(primary)) {}
  std::shared_ptr<capture_mac::zc_sink::ZcSink> primary_sink() override { return primary_->zc_sink(); }
  bool chain_hevc(std::uint32_t sid) override {
    const auto sink = primary_->zc_sink();
    return sink && sink->hevc && sink->hevc->chain_wants_hevc(sid);
  }
  bool encoder_lost(const ip::VtSession& session, std::uint32_t fid) override {
    const auto sink = primary_->zc_sink();
    return sink && sink->losses && sink->losses->lost(session.first, fid);
  }

 private:
  std::shared_ptr<capture_mac::chain::CaptureChain> primary_;
};

class CaptureIdleTrials final : public np::IdleTrials {
 public:
  CaptureIdleTrials(std::shared_ptr<ip::IdlePliSession> session, std::shared_ptr<LedgerPresentation> presentation)
      : session_(std::move(session)), presentation_(std::move(presentation)) {}
  bool try_hold(std::function<bool()> arm) override {
    auto back = session_->try_hold(std::make_unique<PliClaim>(std::move(arm), presentation_->ledger()), presentation_);
    if (!back) return true;
    // The claim came back unarmed: the caller's own key answers the PLI.
    return false;
  }
  void note_known_loss(platform::runtime::Instant now) override {
    presentation_->ledger()->known_loss(now);
    session_->abort_for_loss();
  }

 private:
  std::shared_ptr<ip::IdlePliSession> session_;
  std::shared_ptr<LedgerPresentation> presentation_;
};

}  // namespace

np::IdleTrialsFactory capture_idle_trials(std::shared_ptr<capture_mac::chain::CaptureChain> primary,
                                          ip::Settings settings) {
  if (!primary || !settings.delta_trial) return {};
  auto ports = std::make_shared<ChainPorts>(std::move(primary));
  return [ports, settings](std::shared_ptr<present::NativePresentation> ledger) -> std::shared_ptr<np::IdleTrials> {
    if (!ledger) return nullptr;
    return std::make_shared<CaptureIdleTrials>(ip::IdlePliSession::make(settings, ports),
                                               std::make_shared<LedgerPresentation>(std::move(ledger)));
  };
}

np::IdleTrialsFactory capture_idle_trials(std::shared_ptr<capture_mac::chain::CaptureChain> primary) {
  static const ip::Settings settings = ip::settings_from(platform::env::read("TAVRIC_NATIVE_IDLE_PLI_DELTA_TRIAL"),
                                                         platform::env::read("TAVRIC_NATIVE_IDLE_PLI_REPEAT"));
  return capture_idle_trials(std::move(primary), settings);
}

}  // namespace tavric_host::chain_adapter
