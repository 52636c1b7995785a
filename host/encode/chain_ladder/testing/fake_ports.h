// Scriptable chain-ladder ports: every input a test sets by hand, every
// publication recorded, and a notify that fires on each encoder publication
// so a test on the runtime can wait for the heartbeat's pass.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/encode/chain_ladder/ports.h"
#include "platform/runtime/notify.h"

namespace tavric_host::chain_ladder::testing {

// The mutex guards the publication list alone. The scripted inputs and the other recorded values
// are plain fields accessed without it, so set them while no other thread is calling the ports.
class FakePorts final : public ChainPorts {
 public:
  struct Publication {
    std::uint32_t bps = 0;
    std::uint32_t fps = 0;
    bool at_top = false;
    ChainTargets targets{};
  };

  bool game_mode() override { return game; }
  bool av1_healthy() override { return healthy; }
  bool hevc_enabled() override { return hevc; }
  bool adaptive_or_fit() override { return adaptive; }
  std::uint32_t key_saver_fps() override { return key_saver; }
  std::optional<PinTargets> pin() override { return pin_targets; }
  std::optional<NativePrimary> native_primary() override { return native; }
  // Fixed at false with no field behind it, so a test cannot script a startup hold through this
  // fake.
  bool native_startup_hold() override { return false; }
  bool native_source_admission() override { return admission; }
  bool primary_source_work_lists(const native_source_work::Work& work) override {
    return primary_works.contains(work.id);
  }
  bool is_container() override { return container; }
  // An unset eco_default hands back the caller's fallback, while a stored 0 counts as set and is
  // returned as 0.
  std::uint32_t configured_eco_fps(std::uint32_t fallback) override { return eco_default.value_or(fallback); }
  // An sid with no entry reports policy 0. Checking contains first keeps operator[] from inserting
  // an entry for each sid that is merely asked about.
  std::uint8_t codec_policy(std::uint32_t sid) override { return policies.contains(sid) ? policies[sid] : 0; }
  bool software(std::uint32_t sid) override { return software_sids.contains(sid); }
  bool resolution_floor(std::uint32_t) override { return floor; }
  void set_chroma_bitrate(std::uint32_t bps) override { chroma = bps; }
  // The unnamed 64-bit argument is dropped, so a test cannot check it from a Publication.
  void encoder_publish(std::uint32_t bps, std::uint32_t fps, bool at_top, std::uint64_t,
                       const ChainTargets& targets) override {
    {
      // The record is stored before the notify, so a woken test finds it, and the inner scope
      // releases the lock first, so that test does not wait on this thread in taken().
      std::lock_guard lock(mutex);
      publications.push_back({bps, fps, at_top, targets});
    }
    published.notify_one();
  }
  std::uint8_t active_codec() override { return active; }
  // The switch takes effect at once: the next active_codec() call returns the new value. The codec
  // being left and the flag are ignored.
  void switch_codec(std::uint8_t, std::uint8_t next, bool) override { active = next; }
  void force_keyframe(std::uint32_t sid, std::string_view why) override {
    // Stored as sid, colon, reason: sid 7 with reason "loss" becomes "7:loss".
    keyframes.push_back(std::to_string(sid) + ":" + std::string(why));
  }
  void set_chain_idle(std::uint32_t sid, bool idle) override { idle_flags[sid] = idle; }
  void begin_chroma_offer_owner(std::uint32_t) override {}
  void retire_chroma_hevc_offer(std::uint32_t) override {}
  std::uint64_t wallclock_us() override { return wallclock; }
  platform::runtime::Instant monotonic_now() override { return monotonic; }

  // Returns a copy and leaves the list as it is, so a later call returns the earlier publications
  // again, followed by any new ones.
  std::vector<Publication> taken() {
    std::lock_guard lock(mutex);
    return publications;
  }

  bool game = false;
  bool healthy = true;
  bool hevc = true;
  bool adaptive = false;
  bool container = false;
  bool floor = false;
  bool admission = false;
  std::set<std::uint64_t> primary_works{};
  std::uint32_t key_saver = 0;
  std::optional<std::uint32_t> eco_default{};
  std::optional<PinTargets> pin_targets{};
  std::optional<NativePrimary> native{};
  std::map<std::uint32_t, std::uint8_t> policies{};
  std::map<std::uint32_t, bool> idle_flags{};
  std::set<std::uint32_t> software_sids{};
  std::vector<std::string> keyframes{};
  std::uint32_t chroma = 0;
  std::uint8_t active = 0;
  // Equal to 100 seconds in microseconds; it stands still until a test changes it.
  std::uint64_t wallclock = 100'000'000;
  platform::runtime::Instant monotonic{};
  std::mutex mutex;
  std::vector<Publication> publications{};
  platform::runtime::Notify published{};
};

}  // namespace tavric_host::chain_ladder::testing
