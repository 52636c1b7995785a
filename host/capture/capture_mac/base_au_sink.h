// The output sink of every VideoToolbox base session of a capture producer:
// called on VideoToolbox's output thread with each encoded unit, it decides
// whether the unit may still be published, builds the `video_au::BaseAu`,
// keeps the producer's output evidence, LTR tokens, key-frame cache and
// latency counters, and sends the unit on the chain's base broadcast.
//
// Each sink is bound to one `EncoderOutputLease`; its publication lock is held
// for one whole call, so retiring the session (deactivating the lease under
// that lock) fences the broadcast and every piece of state the call writes.
//
//   auto sink = make_base_au_sink_leased(items);
//   auto enc = VtH264Encoder::new_hevc(w, h, bps, 60, 6000, std::nullopt, ll, sink, chain_tables->losses);
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/encoder_lifecycle.h"
#include "host/capture/capture_mac/warm_startup.h"
#include "host/encode/encode_vt_mac/callback_state.h"
#include "host/media/chain_api/chain_tables.h"
#include "media-core/frame/damage_mask.h"
#include "platform/runtime/broadcast.h"

namespace tavric_host::capture_mac::base_au_sink {

inline constexpr std::uint32_t NO_RKEY = 4294967295u;
inline constexpr std::size_t MAX_LTR_TOKENS = 64;

// Damage masks registered per fid by the submit path, with the idle-refresh mark.
using MaskBook = std::map<std::uint32_t, std::pair<std::optional<media_core::frame::DamageMask>, bool>>;

struct SinkItems {
  std::shared_ptr<chain::CaptureChain> chain;
  std::shared_ptr<encoder_lifecycle::BaseOutputProof> output_proof;
  // Source generation of the owning build; stamped as every unit's `src_gen`.
  std::uint64_t built_gen = 0;
  platform::runtime::broadcast::Sender<video_au::BaseAu> au_tx;
  std::shared_ptr<std::atomic<std::uint64_t>> produced;
  // Submit-to-output latency in µs: sum, count, maximum.
  std::shared_ptr<std::array<std::atomic<std::uint64_t>, 3>> enc_lat;
  std::shared_ptr<std::mutex> masks_mu;
  std::shared_ptr<MaskBook> masks;
  // Fid of the pending LTR refresh frame; NO_RKEY = none.
  std::shared_ptr<std::atomic<std::uint32_t>> rkey;
  std::shared_ptr<std::mutex> tokens_mu;
  // LTR tokens not yet acknowledged, oldest first.
  std::shared_ptr<std::vector<std::pair<std::int64_t, std::uint32_t>>> tokens;
  // 0 for a build's first full-resolution session; all bits set for replacements.
  std::uint64_t vt_epoch = 0;
  std::shared_ptr<encoder_lifecycle::EncoderOutputLease> lease;
  // Asks the current capture sink to schedule a refinement tick; may be empty.
  std::function<void(encoder_lifecycle::RefinementTick)> schedule_refinement;
  // The build's native start-up state: key outputs complete its tagged
  // submission and the fids a warm start-up waits on.
  warm_startup::StartupAu startup_au;
  // The chain's tables: each output moves its encode admission record and is
  // matched in its diagnostics book. None: nothing recorded there.
  std::shared_ptr<chain_api::ChainTables> tables;
};

// A fresh set of the shared counters, books and start-up state (everything
// but the chain, the proof, the sender and the lease).
SinkItems shared_items(std::shared_ptr<chain::CaptureChain> chain,
                       std::shared_ptr<encoder_lifecycle::BaseOutputProof> proof, std::uint64_t built_gen,
                       platform::runtime::broadcast::Sender<video_au::BaseAu> au_tx,
                       std::shared_ptr<encoder_lifecycle::EncoderOutputLease> lease, std::uint64_t vt_epoch);

// Registers the lease with the proof, reads the proof's callback incarnation
// and returns the sink callable (any thread, any number of times).
encode_vt_mac::OnAu make_base_au_sink_leased(SinkItems items);

}  // namespace tavric_host::capture_mac::base_au_sink
