// The native start-up unit state of one capture build, shared by its sink and
// every base output sink of the build: the tagged start-up submission waiting
// for its key, the key it produced (replayed to the native consumer that
// asked for it), and the fids a warm start-up is waiting on.
//
// Always used under the lock of the shared `StartupAu` handle.
#pragma once

#include <atomic>  // before poison_mutex.h, which uses std::atomic
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/media/video_au/base_au.h"
#include "host/policy/native_policy/native_policy.h"
#include "platform/runtime/poison_mutex.h"

namespace tavric_host::capture_mac::warm_startup {

class WarmStartupView;

// A warm start-up remembers at most this many pending and completed fids.
inline constexpr std::size_t WARM_FIDS_MAX = 8;

// The start-up submission awaiting its output.
struct NativeStartupAuMeta {
  std::uint32_t fid = 0;
  std::uint64_t ordinal = 0;
  std::chrono::steady_clock::time_point captured_at;
  std::uint64_t vt_epoch = 0;
  friend bool operator==(const NativeStartupAuMeta&, const NativeStartupAuMeta&) = default;
};

struct WarmStartupState {
  std::uint64_t token = 0;
  // Whose proof this is: the viewer's view (an identity the native start-up
  // owner compares; opaque here), its reservation and the negotiated codec.
  std::uint64_t view = 0;
  // The view itself, when the proof was opened for a claim.
  std::shared_ptr<const WarmStartupView> owner;
  std::uint64_t reservation = 0;
  native_policy::NativeCodec codec = native_policy::NativeCodec::H264;
  std::uint32_t min_fid = 0;
  std::uint32_t budget_bps = 0;
  std::uint64_t vt_epoch = 0;
  std::vector<std::uint32_t> pending_fids;
  std::vector<std::uint32_t> completed_fids;
};

struct NativeStartupAuState {
  // Image-bearing callbacks counted; the number of the current tagged submission.
  std::uint64_t ordinal = 0;
  std::optional<std::chrono::steady_clock::time_point> captured_at;
  std::optional<NativeStartupAuMeta> pending;
  std::optional<std::pair<NativeStartupAuMeta, video_au::BaseAu>> completed;
  // The last warm token handed out; tokens are never reused in a build.
  std::uint64_t warm_next_token = 0;
  std::optional<WarmStartupState> warm;
  std::optional<bool> warm_installed_ll;

  // A key unit of `fid` came out of a session of `vt_epoch` (all bits set for
  // a replacement session): completes the warm start-up's fid, and the tagged
  // start-up submission when epoch and ordinal tie the unit to it.
  void note_key_output(std::uint32_t fid, std::uint64_t vt_epoch, const video_au::BaseAu& unit);
};

using StartupAu = std::shared_ptr<platform::runtime::PoisonMutex<NativeStartupAuState>>;

}  // namespace tavric_host::capture_mac::warm_startup
