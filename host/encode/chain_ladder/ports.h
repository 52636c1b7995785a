// What the chain ladder asks of the rest of the host: the encoder state it
// reads (the host's game mode, AV1 health, HEVC support), the
// producers' declared capabilities, the measurement pin and native path, and
// where it publishes (the encoder plan, the capture chains' idle flags, forced
// key frames). `HostChainPorts` reads and writes the host's shared state;
// tests script a fake (testing/fake_ports.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "host/encode/chain_ladder/targets.h"
#include "host/media/chain_api/chain_hints.h"
#include "host/media/encoder_plan/encoder_plan.h"
#include "host/media/game_mode/game_mode.h"
#include "host/media/native_source_work/work.h"
#include "host/policy/native_policy/native_policy.h"
#include "host/policy/producer_capability/producer_capability.h"
#include "host/policy/tier_select/key_saver_fps.h"
#include "platform/runtime/clock.h"

namespace tavric_host::measure_pin {
class MeasurePin;
}  // namespace tavric_host::measure_pin

namespace tavric_host::chain_ladder {

struct PinTargets {
  std::uint32_t bps = 0;
  std::uint32_t fps = 0;
  bool av1 = false;
};

struct NativePrimary {
  std::uint8_t codec = 0;
  std::uint32_t ceiling_bps = 0;
  bool operator==(const NativePrimary&) const = default;
};

class ChainPorts {
 public:
  virtual ~ChainPorts() = default;

  virtual bool game_mode() = 0;
  virtual bool av1_healthy() = 0;
  virtual bool hevc_enabled() = 0;
  virtual bool adaptive_or_fit() = 0;
  virtual std::uint32_t key_saver_fps() = 0;
  virtual std::optional<PinTargets> pin() = 0;
  virtual std::optional<NativePrimary> native_primary() = 0;
  virtual bool native_startup_hold() = 0;
  // Native source admission is on, and the primary native session lists the
  // work among its current source works.
  virtual bool native_source_admission() = 0;
  virtual bool primary_source_work_lists(const native_source_work::Work& work) = 0;
  virtual bool is_container() = 0;
  virtual std::uint32_t configured_eco_fps(std::uint32_t fallback) = 0;

  // The producer's declarations for a stream: made when its chain is
  // constructed (ports that keep none ignore it; a stream without one
  // answers the defaults).
  virtual void declare_producer(std::uint32_t /*sid*/,
                                std::optional<producer_capability::ProducerCapability> /*capability*/) {}
  virtual std::uint8_t codec_policy(std::uint32_t sid) = 0;  // 0 ladder, 1 AV1 only, 2 base only
  virtual bool software(std::uint32_t sid) = 0;
  virtual bool resolution_floor(std::uint32_t sid) = 0;
  virtual bool chroma444(std::uint32_t /*sid*/) { return true; }

  // The primary chain's publication.
  virtual void set_chroma_bitrate(std::uint32_t bps) = 0;
  virtual void encoder_publish(std::uint32_t bps, std::uint32_t fps, bool at_top, std::uint64_t now_us,
                               const ChainTargets& targets) = 0;
  virtual std::uint8_t active_codec() = 0;
  // The table's heartbeat kick, for the encoder plan to release a rate-only
  // cut's frame rate with; ports without a plan ignore it.
  virtual void bind_release_kick(const std::function<void()>& /*kick*/) {}
  // Prepares the AV1 side for a codec publication, stores the new active codec.
  virtual void switch_codec(std::uint8_t previous, std::uint8_t next, bool cold) = 0;

  virtual void force_keyframe(std::uint32_t sid, std::string_view why) = 0;
  virtual void set_chain_idle(std::uint32_t sid, bool idle) = 0;
  virtual void begin_chroma_offer_owner(std::uint32_t sid) = 0;
  virtual void retire_chroma_hevc_offer(std::uint32_t sid) = 0;
  virtual std::uint64_t wallclock_us() = 0;
  // The monotonic time of the runtime (the steady clock outside one).
  virtual platform::runtime::Instant monotonic_now() = 0;
};

// The host's shared state: the adaptive hints and the HEVC switch, the
// measurement pin, and the primary source's work from the native policy it
// is given, and the producers' declarations; the rest is neutral until its
// owners are built (no native path).
class HostChainPorts : public ChainPorts {
 public:
  // `hints` are the hints of the chains the ladders drive: the viewer's
  // adaptive mode and the AV1 encoder's health are read there, the AV1 frame
  // rate and the encoders' target bitrates published there and the wire's
  // codec switched there. None gives the
  // ports hints of their own (capture does not adapt, AV1 counts as healthy).
  // `game_mode` is the host's; none: off. `plan` is the host's encoder plan,
  // through which the targets are published; none gives the ports one of
  // their own. `key_saver` is the host's key-saver board, which its
  // sessions' tier selection joins; none: a board of the ports' own, which
  // no session joins (no key-saver tier runs). `measure` is the host's
  // measurement pin, whose pin holds the primary's targets; none: no pin.
  explicit HostChainPorts(native_policy::Policy native_policy = {},
                          std::shared_ptr<chain_api::ChainHints> hints = nullptr,
                          std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode = nullptr,
                          std::shared_ptr<encoder_plan::EncoderPlan> plan = nullptr,
                          std::shared_ptr<const tier_select::KeySaverRates> key_saver = nullptr,
                          std::shared_ptr<measure_pin::MeasurePin> measure = nullptr)
      : native_policy_(std::move(native_policy)),
        measure_(std::move(measure)),
        hints_(hints ? std::move(hints) : std::make_shared<chain_api::ChainHints>()),
        game_mode_(std::move(game_mode)),
        plan_(plan ? std::move(plan) : std::make_shared<encoder_plan::EncoderPlan>()),
        key_saver_(key_saver ? std::move(key_saver) : std::make_shared<const tier_select::KeySaverRates>()) {}
  bool game_mode() override;
  bool av1_healthy() override;
  bool hevc_enabled() override;
  bool adaptive_or_fit() override;
  // The key-saver board's rate (the lowest rate a session's AV1 key-saver
  // tier runs at).
  std::uint32_t key_saver_fps() override;
  // The host's measurement pin file's pin, when one is configured.
  std::optional<PinTargets> pin() override;
  // The native consumer's codec and payload rate, from the native policy;
  // none without a consumer or before it has a rate.
  std::optional<NativePrimary> native_primary() override;
  bool native_startup_hold() override { return false; }
  bool native_source_admission() override;
  bool primary_source_work_lists(const native_source_work::Work& work) override;
  bool is_container() override { return false; }
  std::uint32_t configured_eco_fps(std::uint32_t fallback) override { return fallback; }
  // As each stream's producer declared (the defaults for none).
  void declare_producer(std::uint32_t sid, std::optional<producer_capability::ProducerCapability> capability) override {
    producers_.declare(sid, capability);
  }
  std::uint8_t codec_policy(std::uint32_t sid) override { return producers_.codec_policy(sid); }
  bool software(std::uint32_t sid) override { return producers_.software(sid); }
  bool resolution_floor(std::uint32_t sid) override { return producers_.resolution_floor(sid); }
  bool chroma444(std::uint32_t sid) override { return producers_.chroma444(sid); }
  void set_chroma_bitrate(std::uint32_t bps) override;
  void encoder_publish(std::uint32_t bps, std::uint32_t fps, bool at_top, std::uint64_t now_us,
                       const ChainTargets& targets) override;
  std::uint8_t active_codec() override;
  void switch_codec(std::uint8_t previous, std::uint8_t next, bool cold) override;
  void bind_release_kick(const std::function<void()>& kick) override { plan_->set_release_kick(kick); }
  // The plan the targets go through (its rate-only cuts and key settling).
  const std::shared_ptr<encoder_plan::EncoderPlan>& encoder_plan() const noexcept { return plan_; }
  void force_keyframe(std::uint32_t, std::string_view) override {}
  void set_chain_idle(std::uint32_t, bool) override {}
  void begin_chroma_offer_owner(std::uint32_t) override {}
  void retire_chroma_hevc_offer(std::uint32_t) override {}
  std::uint64_t wallclock_us() override;
  platform::runtime::Instant monotonic_now() override;

 private:
  native_policy::Policy native_policy_;
  std::shared_ptr<measure_pin::MeasurePin> measure_;
  std::shared_ptr<chain_api::ChainHints> hints_;
  std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode_;
  std::shared_ptr<encoder_plan::EncoderPlan> plan_;
  std::shared_ptr<const tier_select::KeySaverRates> key_saver_;
  producer_capability::ProducerCapabilities producers_;
};

}  // namespace tavric_host::chain_ladder
