// Which viewers can decode HEVC, and what that means for the base encoders.
//
// Every viewer session registers its HEVC capability when it arrives and
// deregisters when it ends. The base layer is HEVC only when the switch is on
// and every registered viewer (at least one) supports it. Whenever a change
// leaves that answer different from what the zero-copy encoder built (the
// registry's built cell), its codec generation moves so the encoder rebuilds.
//
// A host builds one registry for all its sessions and chains, over the
// inputs of its chains (`chain_ladder::codec_inputs`):
//
//   const auto id = registry.register_viewer(caps.hevc);
//   ...
//   registry.deregister_viewer(id);
//
// Per capture chain, `HevcRegistry::chain_wants_hevc` also weighs the chain's
// ladder decision, the native RTP policy of the primary chain and a
// measurement pin; those come through `ChainCodecInputs` so the registry does
// not depend on the modules that own them. A registry given none has none of
// them: there the viewers decide.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tavric_host::adaptive {

// The `TAVRIC_HEVC` switch: off only for exactly "0"; unset, empty or any
// other value is on.
bool hevc_switch_from(const char* value) noexcept;
// The switch as this process read it, once.
bool hevc_enabled();

enum class HevcDecision : std::uint8_t { No, Yes, Undecided };
enum class PrimaryCodec : std::uint8_t { Hevc, Other };

// What other modules decide about a chain's codec.
class ChainCodecInputs {
 public:
  virtual ~ChainCodecInputs() = default;
  // None when no measurement pin is active; else whether it names HEVC.
  virtual std::optional<bool> pin_names_hevc() = 0;
  // None when no native RTP policy is live.
  virtual std::optional<PrimaryCodec> native_primary_codec() = 0;
  virtual std::uint32_t native_policy_revision() = 0;
  // Whether the primary chain's ladder has published a native ceiling.
  virtual bool native_primary_ceiling() = 0;
  virtual HevcDecision ladder_hevc_ok(std::uint32_t sid) = 0;
  virtual std::uint32_t ladder_codec_gen(std::uint32_t sid) = 0;
};

class HevcRegistry {
 public:
  HevcRegistry(bool enabled, std::shared_ptr<ChainCodecInputs> inputs);

  std::uint64_t register_viewer(bool supports_hevc);
  // Removing an unknown id is not an error. Returns base_wants_hevc().
  bool deregister_viewer(std::uint64_t id);
  bool base_wants_hevc();
  bool chain_wants_hevc(std::uint32_t sid);
  std::uint32_t chain_codec_gen(std::uint32_t sid);
  // Whether the base encoder built is HEVC, as its builder last noted it
  // (false until then); registrations compare their answer with it.
  bool built_hevc() const noexcept { return built_.load(std::memory_order_relaxed); }
  void note_built(bool hevc) noexcept { built_.store(hevc, std::memory_order_relaxed); }
  // The generation registrations move, before any chain's inputs weigh in.
  std::uint32_t codec_generation() const noexcept { return gen_.load(std::memory_order_relaxed); }
  // Moves the generation as a registration that leaves the answer stale does.
  void advance_codec_generation() noexcept { gen_.fetch_add(1, std::memory_order_relaxed); }
  // Blocks until a viewer is registered or `timeout` passes; at once when
  // HEVC is off. Woken by registration rather than polling.
  void wait_for_first_caps(std::chrono::milliseconds timeout);

 private:
  void bump_if_stale();

  const bool enabled_;
  std::atomic<bool> built_{false};
  std::atomic<std::uint32_t> gen_{0};
  const std::shared_ptr<ChainCodecInputs> inputs_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex mutex_;
  std::condition_variable registered_;
  std::map<std::uint64_t, bool> viewers_;
};

}  // namespace tavric_host::adaptive
