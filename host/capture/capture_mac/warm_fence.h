// The pump's handle on one warm start-up proof of the primary chain's sink:
// it accepts exactly the key encoded for its viewer at the attached budget
// by the sink's current encoder session, and nothing older (an old key has
// neither the proof's token nor a frame id at or after its floor).
//
// Dropping the fence empties the sink's proof slot while the slot still
// holds the fence's token, so the sink can take the next warm viewer.
//
//   if (fence.owner_current() && fence.matches(unit)) send_first_key(unit, fence.release_check());
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "host-control/command/command.h"
#include "host/media/chain_api/chain_geometry.h"
#include "host/media/video_au/base_au.h"
#include "host/policy/native_policy/native_policy.h"

namespace tavric_host::capture_mac::zc_sink {
class ZcSink;
}
namespace tavric_host::capture_mac::chain {
class CaptureChain;
}

namespace tavric_host::capture_mac::warm_startup {

// The viewer's view of its Actor key claim: whether it is current, the
// primary source it is bound to and whose authority it carries.
class WarmStartupView {
 public:
  virtual ~WarmStartupView() = default;
  // The identity the proof slot and its logs name.
  virtual std::uint64_t id() const = 0;
  virtual bool is_current() const = 0;
  // The Actor's primary source and its generation; none when unbound.
  virtual std::optional<std::pair<tavric_host_control::model::stream::SourceSel, std::uint32_t>> bound_primary_source()
      const = 0;
  virtual bool same_authority(const WarmStartupView& other) const = 0;
};

enum class WarmStartupReplacement : std::uint8_t { Waiting, Ready, Refused };

class WarmStartupFence {
 public:
  struct Parts {
    std::weak_ptr<zc_sink::ZcSink> sink;
    chain_api::SourceSel built_source;
    std::shared_ptr<const WarmStartupView> view;
    std::uint64_t reservation = 0;
    std::uint64_t token = 0;
    std::uint64_t src_gen = 0;
    std::uint32_t min_fid = 0;
    native_policy::NativeCodec codec = native_policy::NativeCodec::H264;
  };
  // `primary` is the chain a replacement sink is looked for on.
  WarmStartupFence(Parts parts, std::shared_ptr<chain::CaptureChain> primary);
  WarmStartupFence(WarmStartupFence&& other) noexcept;
  // Finishes the proof it held, then holds `other`'s.
  WarmStartupFence& operator=(WarmStartupFence&& other) noexcept;
  WarmStartupFence(const WarmStartupFence&) = delete;
  WarmStartupFence& operator=(const WarmStartupFence&) = delete;
  ~WarmStartupFence() { finish(); }

  // A key of the fence's build, at or after its floor, of its codec, whose
  // frame id the proof saw submitted at the budget and come out of the
  // current encoder epoch, while the owner holds the source.
  bool matches(const video_au::BaseAu& unit) const;
  // The sink lives, the Actor still owns the source and the negotiated codec
  // is still the first native policy's.
  bool owner_current() const;
  // `owner_current` over copies, for the pacer's packets of the key.
  std::function<bool()> release_check() const;
  // Whether a rebuilt stream's sink may take over the unfinished proof.
  WarmStartupReplacement replacement_state(const video_au::BaseAu& unit) const;
  bool accepts_replacement_claim(const WarmStartupView& claim_view) const;
  std::uint64_t reservation() const noexcept { return parts_.reservation; }
  std::uint64_t src_gen() const noexcept { return parts_.src_gen; }
  std::uint32_t min_fid() const noexcept { return parts_.min_fid; }
  std::uint64_t token() const noexcept { return parts_.token; }
  // Empties the sink's slot if it still holds this fence's token; once.
  void finish();

 private:
  Parts parts_;
  std::shared_ptr<chain::CaptureChain> primary_;
  bool live_ = true;
};

}  // namespace tavric_host::capture_mac::warm_startup
