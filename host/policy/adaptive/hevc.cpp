/*
 * Decides whether a stream should be encoded as HEVC and gives out a generation number that
 * reflects changes in that decision. Viewers register and leave under mutex_, and each change then
 * compares what the viewers now want with built_ and moves gen_ if they differ. For a given stream
 * the pin, the native policy and the ladder are asked before the viewers' common answer is used.
 * The counters and built_ are atomics used outside the lock.
 */
#include "host/policy/adaptive/hevc.h"

#include <cstdlib>
#include <string_view>

#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::adaptive {
namespace {

constexpr std::string_view kTarget = "tavric_host::adaptive";

// The chain inputs of a registry given none: no pin, no native policy, the
// ladder undecided, so the viewers decide.
class NoChainInputs final : public ChainCodecInputs {
 public:
  std::optional<bool> pin_names_hevc() override { return std::nullopt; }
  std::optional<PrimaryCodec> native_primary_codec() override { return std::nullopt; }
  std::uint32_t native_policy_revision() override { return 0; }
  bool native_primary_ceiling() override { return false; }
  HevcDecision ladder_hevc_ok(std::uint32_t) override { return HevcDecision::Undecided; }
  std::uint32_t ladder_codec_gen(std::uint32_t) override { return 0; }
};

}  // namespace

bool hevc_switch_from(const char* value) noexcept { return value == nullptr || std::string_view(value) != "0"; }

// The variable is read once, at the first call; later changes to it have no effect in this
// process.
bool hevc_enabled() {
  static const bool enabled = hevc_switch_from(platform::env::read("TAVRIC_HEVC").c_str());
  return enabled;
}

// Null inputs are replaced here, so the other methods use inputs_ without checking it.
HevcRegistry::HevcRegistry(bool enabled, std::shared_ptr<ChainCodecInputs> inputs)
    : enabled_(enabled), inputs_(inputs ? std::move(inputs) : std::make_shared<NoChainInputs>()) {}

std::uint64_t HevcRegistry::register_viewer(bool supports_hevc) {
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  std::size_t viewers = 0;
  {
    std::lock_guard lock(mutex_);
    viewers_[id] = supports_hevc;
    viewers = viewers_.size();
  }
  registered_.notify_all();
  TAVRIC_INFO(kTarget, "hevc: viewer registered", {"id", id}, {"supports_hevc", supports_hevc},
              {"viewers", static_cast<std::uint64_t>(viewers)});
  // base_wants_hevc locks mutex_ itself, so this runs after the block above has released it.
  bump_if_stale();
  return id;
}

// An unknown id removes nothing, but the check and the answer still follow. The result is what the
// remaining viewers want, false once none are left.
bool HevcRegistry::deregister_viewer(std::uint64_t id) {
  std::size_t viewers = 0;
  {
    std::lock_guard lock(mutex_);
    viewers_.erase(id);
    viewers = viewers_.size();
  }
  TAVRIC_INFO(kTarget, "hevc: viewer deregistered", {"id", id}, {"viewers", static_cast<std::uint64_t>(viewers)});
  bump_if_stale();
  return base_wants_hevc();
}

// Adds one at every call while the mismatch lasts, so compare generations for change and not for
// how far they moved.
void HevcRegistry::bump_if_stale() {
  if (base_wants_hevc() != built_.load(std::memory_order_relaxed)) {
    gen_.fetch_add(1, std::memory_order_relaxed);
  }
}

bool HevcRegistry::base_wants_hevc() {
  if (!enabled_) return false;
  std::lock_guard lock(mutex_);
  // Without this an empty registry would pass the loop and ask for HEVC.
  if (viewers_.empty()) return false;
  for (const auto& [id, hevc] : viewers_) {
    if (!hevc) return false;
  }
  return true;
}

bool HevcRegistry::chain_wants_hevc(std::uint32_t sid) {
  if (sid == 0) {
    if (const auto pin = inputs_->pin_names_hevc()) return *pin;
    if (const auto codec = inputs_->native_primary_codec()) {
      if (*codec != PrimaryCodec::Hevc) return false;
      // A native HEVC choice is withdrawn only when there is a ceiling and the ladder says No;
      // Undecided leaves it standing.
      return !(inputs_->native_primary_ceiling() && inputs_->ladder_hevc_ok(0) == HevcDecision::No);
    }
  }
  switch (inputs_->ladder_hevc_ok(sid)) {
    case HevcDecision::No: return false;
    case HevcDecision::Yes: return true;
    case HevcDecision::Undecided: break;
  }
  return base_wants_hevc();
}

std::uint32_t HevcRegistry::chain_codec_gen(std::uint32_t sid) {
  const std::uint32_t g = inputs_->ladder_hevc_ok(sid) == HevcDecision::Undecided ? gen_.load(std::memory_order_relaxed)
                                                                                  : inputs_->ladder_codec_gen(sid);
  if (sid != 0) return g;
  // The shift frees the low bit for the current answer, so a flip shows even if no counter moved:
  // g = 5 and revision 2 give 14 without HEVC and 15 with it.
  const std::uint32_t mixed = (g + inputs_->native_policy_revision()) << 1;
  return mixed | (chain_wants_hevc(0) ? 1u : 0u);
}

void HevcRegistry::wait_for_first_caps(std::chrono::milliseconds timeout) {
  if (!enabled_) return;
  std::unique_lock lock(mutex_);
  // The wait releases mutex_, letting register_viewer insert, and returns at once if a viewer is
  // already there. A timeout is only logged, so callers cannot assume a viewer exists afterwards.
  if (!registered_.wait_for(lock, timeout, [this] { return !viewers_.empty(); })) {
    TAVRIC_DEBUG(kTarget, "wait_for_first_caps: no viewer caps within timeout — building base codec now");
  }
}

}  // namespace tavric_host::adaptive
