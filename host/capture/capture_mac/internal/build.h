// One build of the run's stream: the earlier outputs retired, the sink and
// VideoToolbox session made, the screen stream created with its outputs
// attached, and its start waited for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "host/capture/capture_mac/encoder_lifecycle.h"
#include "host/capture/capture_mac/internal/run_parts.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "platform/mac/screencapturekit/stream.h"

namespace tavric_host_control::command {
struct OwnedNativeCaptureStartup;
}

namespace tavric_host::capture_mac::zc_base_run::internal {

// Retires earlier output admission before a new stream can deliver; the
// fresh full-resolution lease, active from fid 0.
std::shared_ptr<encoder_lifecycle::EncoderOutputLease> retire_earlier_outputs(const RunParts& run);

// One build's sink and encoder, the encoder not yet in its slot.
struct Encoding {
  std::shared_ptr<zc_sink::Locked<std::unique_ptr<encode_vt_mac::VtH264Encoder>>> enc_slot;
  std::shared_ptr<zc_sink::ZcSink> sink;
  std::unique_ptr<encode_vt_mac::VtH264Encoder> encoder;
  // What the session was built for, as the watchdog compares it.
  std::uint32_t codec_gen = 0;
  bool hevc = false;
  bool ll = false;
};

// The sink neighbours of one build of `chain`'s run; `admission` decides the
// native source work of its primary frames (none: every frame unmanaged),
// and the rung cadence asks the chain's `tables` (its encode admission, the
// host's measurement pin and native book; none: no rung cadence but the
// ladders' cap).
std::shared_ptr<zc_sink::SinkHooks> make_run_hooks(
    const chain::CaptureChain& chain, std::shared_ptr<source_admission_ports::ChainAdmissionPorts> admission,
    std::shared_ptr<chain_api::ChainTables> tables = nullptr);

// Picks the build's rate (a start-up seed when the claim allows one), makes
// its sink and the VideoToolbox session that feeds it; none after the wait
// when the session cannot be made.
std::optional<Encoding> build_encoder(
    const RunParts& run, const Source& src, std::uint64_t built_gen, std::uint64_t stream_id,
    const std::shared_ptr<const tavric_host_control::command::OwnedNativeCaptureStartup>& claim,
    const std::shared_ptr<encoder_lifecycle::EncoderOutputLease>& lease);

// The build's screen stream, configured for its source's geometry, with
// system audio; errors reach `run.errored`.
std::shared_ptr<platform::mac::screencapturekit::Stream> create_stream(const RunParts& run, const Source& src);

// Makes the sink the chain's and the refinement's current one.
void bind_sink(const RunParts& run, const std::shared_ptr<zc_sink::ZcSink>& sink);

// The screen output (required) and the system-audio output (optional).
Next attach_outputs(const RunParts& run, platform::mac::screencapturekit::Stream& stream,
                    const std::shared_ptr<zc_sink::ZcSink>& sink);

// Starts the capture on a helper thread and waits for its answer within the
// deadline. A start that never returns strands its helper; past a few of
// those the run stops adding more until the service answers again.
Next start_stream(const RunParts& run, const std::shared_ptr<platform::mac::screencapturekit::Stream>& stream);

}  // namespace tavric_host::capture_mac::zc_base_run::internal
