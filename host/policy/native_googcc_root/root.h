// The root task of one viewer session on the native RTP path: it checks
// that the negotiation produced what the congestion controller needs,
// starts and configures the session's controller thread, builds the release
// owner and the coordinator, publishes the first network plan, reports the
// activation and then supervises the coordinator beside the session's
// RTP/RTCP controller until one of them ends.
//
//   RootArgs args{.peer = peer, .stats = stats, .rtx = rtx_slot, .audio = std::nullopt-or-params,
//                 .rtcp_controller = [&] { return signaling_rtcp(...); }};
//   auto outcome = co_await native_googcc_root::run(std::move(args));
//
// Whatever way it ends, the session's activation ends failed with "native
// sender lifetime ended", its source work is closed and its coordinator is
// asked to stop.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "googcc/src/session.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "host/media/native_source_work/ports.h"
#include "host/platform/native_padding_policy/discovery.h"
#include "host/policy/adaptive/native_tx.h"
#include "host/policy/native_googcc_release/statistics.h"
#include "host/policy/native_googcc_root/plan_publication.h"
#include "host/policy/native_googcc_wire/active.h"
#include "host/policy/native_policy/book.h"
#include "host/policy/native_rtp_feedback/rtx_tap.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"
#include "platform/webrtc/dtls_session.h"
#include "platform/webrtc/media/tracks.h"

namespace tavric_host::native_googcc_root {

inline constexpr std::chrono::seconds kConnectionWait{60};
inline constexpr std::chrono::milliseconds kConnectionPoll{5};
inline constexpr std::uint16_t kNativePayloadBytes = 1'200;
// The payload that leaves a FlexFEC packet room for its repair header.
inline constexpr std::uint16_t kFlexfecPayloadBytes = 1'156;

using Outcome = std::expected<void, std::string>;

// The peer connection's state, as the stack reports it.
enum class ConnectionState : std::uint8_t { New, Connecting, Connected, Disconnected, Failed, Closed };

// What the task reads of the peer connection and its video sender.
class RootPeer {
 public:
  virtual ~RootPeer() = default;
  virtual ConnectionState connection_state() const = 0;
  virtual platform::webrtc::media::RtpParameters video_parameters() const = 0;
  virtual std::optional<platform::webrtc::SrtpProfile> srtp_profile() const = 0;
};

// The session's native audio input: set once negotiation decided; the
// selected audio sender's parameters when audio was selected.
struct AudioInput {
  std::optional<platform::webrtc::media::RtpParameters> selected;
  // The selected audio's demand on the network as its agreed settings give
  // it; none (or no source) while those settings are gone.
  std::function<std::optional<AudioControlDemand>()> demand;
};

// The control channel's demand on the network, IP bit/s, with or without audio.
inline constexpr std::uint32_t kControlIpBps = 64'000;

// What the negotiated audio adds to the controller's view.
struct NegotiatedAudio {
  bool present = false;
  std::uint16_t header_bytes = 0;
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  std::uint8_t twcc_id = 0;
};

// What validation leaves for the rest of the task.
struct Validated {
  std::uint32_t media_ssrc = 0, rtx_ssrc = 0;
  std::uint8_t twcc_id = 0;
  std::uint16_t overhead = 0, mtu = 0;
  NegotiatedAudio audio;
  std::vector<std::uint32_t> ssrcs;
};

// The owner election of single-session mode: the newest native session
// supersedes the others once its viewer's page is visible.
struct Election {
  std::shared_ptr<native_policy::Book> book;
  std::shared_ptr<native_policy::ReservedPolicy> policy;
  // The viewer's page: visible, hidden, or none until its first report.
  std::optional<platform::runtime::watch::Receiver<std::optional<bool>>> visibility;
};

struct RootArgs {
  std::shared_ptr<RootPeer> peer;
  std::shared_ptr<adaptive::NativeTxStats> stats;
  // The video RTX writer binding; none while unbound.
  std::shared_ptr<native_rtp_feedback::RtxSlot> rtx;
  // The repair stream as the controller writes its own RTX packets (padding
  // and probes): above the connection's transport-wide sequence stage, so
  // each is numbered in turn with the originals before the physical writer
  // brackets it. None: they go to the RTX binding's writer, which must then
  // number them itself.
  std::shared_ptr<platform::webrtc::media::RtpWriter> rtx_wire;
  // The FlexFEC writer binding: its SSRC joins the controller's when bound.
  std::shared_ptr<native_rtp_feedback::RtxSlot> fec;
  // The book the session's packets are priced against at the bound
  // packetization (the pump checks its packets against the same); none:
  // the source work's packets stay unbound.
  std::shared_ptr<const native_source_work::SendBook> pricing;
  // The installed native policy's codec, none without a policy.
  std::optional<native_policy::NativeCodec> policy_codec;
  bool game = false;
  std::optional<AudioInput> audio;
  // The session's RTP/RTCP controller, run beside the coordinator.
  std::function<platform::runtime::Task<Outcome>()> rtcp_controller;
  // How the release owner makes a released write's context active (as the
  // writing task's own) and the session's bracketed writers find it.
  std::shared_ptr<native_googcc_wire::ActiveWrites> writes;
  // The session's bitrate allocator: its native root is bound there for the
  // root's life, and its native source intent sizes the controller's
  // ceiling. Shared: the host's alias keeps the allocator's owner alive.
  std::shared_ptr<ladder_alloc::SessionAllocator> allocator;
  // The replies become the allocator's network allocations, sized by the
  // negotiated audio's demand (audio 0 and control 64,000 without selected
  // audio) and the source intent, whose grant then sets the video's target;
  // the controller's ceiling, at its configuration and restaged with every
  // reply, follows the intent. Off: the controller's target reaches the
  // encoder at once and its ceiling stays 24,000,000 bit/s (or the
  // environment's top).
  bool network_plan = false;
  // The projection of the session's secondary lanes (its feedback's
  // geometry source); none gives a ceiling only without secondary demand.
  SecondaryGeometry secondary_geometry;
  std::shared_ptr<PlanPorts> ports;
  // Made when absent: the real controller on its own thread.
  std::function<platform::runtime::Task<tavric_googcc::ffi::Result<tavric_googcc::session::Session>>()> make_session;
  std::uint64_t timeline_root = 0;
  bool hevc = false;
  // Present when only one native desktop session may send.
  std::optional<Election> election;
  // Whether the source work follows the controller's congestion-window
  // pushback; none: TAVRIC_NATIVE_CWND_PUSHBACK decides.
  std::optional<bool> pushback;
  // The release side's view of the session (padding slot, RTX sequence,
  // start-up probe latch); with it and the RTX binding the pacer's padding
  // and probes go out on the RTX stream.
  std::shared_ptr<native_googcc_release::SessionStatistics> release_stats;
  // The primary source's idle recovery as this session reaches it (its
  // feedback's producer, the chain's source plan); none: the session takes
  // no idle-recovery custody.
  std::shared_ptr<IdleRecoveryPorts> idle_recovery;
  // The primary chain's capture source and source epoch as they are now,
  // which the release owner's discovery templates are checked against;
  // none: the source each template recorded, while the pump's own check of
  // the template holds.
  std::function<std::optional<native_padding_policy::SourceIdentity>()> primary_source;
};

inline constexpr std::chrono::seconds kVisibilityWait{2};
inline constexpr std::chrono::seconds kDrainWait{2};
inline constexpr std::chrono::milliseconds kDrainPoll{20};

// Returns once the page is visible, once `wait` passed without any report,
// or when the watch closes; a hidden page holds it however long it stays
// hidden. The waiting session has taken no source work and no ledger bytes.
platform::runtime::Task<void> hold_for_visible(platform::runtime::watch::Receiver<std::optional<bool>> visibility,
                                               platform::runtime::Duration wait);
// Waits (20 ms polls, at most 2 s) for the owners it superseded to go.
platform::runtime::Task<void> drain_other_native_owners(native_policy::Book& book, std::uint64_t reservation,
                                                        std::uint64_t superseded, std::uint32_t media_ssrc);

// Step by step, the checks of the negotiation (their texts are the task's errors).
platform::runtime::Task<Outcome> wait_connected(const RootPeer& peer);
// Whether the task ended only because its connection was closed before it
// ever connected: before connecting only a close (the host's, as the session
// ends, or the viewer's) sets that state, so the session ends as its close
// does, not as a failure. A failed connection is not one.
bool closed_before_activation(const Outcome& ended, const RootPeer* peer);
std::expected<Validated, std::string> validate_video(const platform::webrtc::media::RtpParameters& video,
                                                     const native_rtp_feedback::RtxSlot* rtx);
std::expected<NegotiatedAudio, std::string> validate_audio(const platform::webrtc::media::RtpParameters& audio);
// SRTP tag plus the ledger's transport overhead, and the IP-level MTU.
std::expected<std::pair<std::uint16_t, std::uint16_t>, std::string> price_overhead(
    std::optional<platform::webrtc::SrtpProfile> profile, native_rtp_feedback::SendBook& book);
// The video's packets as the pump sends them: the packetizer's payload
// limit for `packetization` bytes (the work's packetization, RTP fixed
// header included), and per packet the RTP header with the transport-wide
// sequence extension at `twcc_id` plus `transport_overhead` (SRTP tag and
// UDP/IP, as priced). An error when the header cannot carry the extension
// or the packetization leaves no payload.
std::expected<PacketShape, std::string> video_packet_shape(std::uint64_t packetization, std::uint8_t twcc_id,
                                                           std::uint16_t transport_overhead);
// TAVRIC_RTP_TOP_KBPS × 1000, saturating, at least 400,000; none when unset or not a number.
std::optional<std::uint32_t> environment_top_bps(std::optional<std::string_view> value);
std::uint32_t top_bps(std::optional<std::uint32_t> ceiling, std::optional<std::uint32_t> environment_top);
// The codec the packets are cut for: the policy's, else HEVC or H.264.
native_policy::NativeCodec packetization_codec(std::optional<native_policy::NativeCodec> policy, bool hevc);
// 1,156 payload bytes when the codec's FlexFEC switch is on outside game
// mode (never for AV1), else 1,200.
std::uint64_t packetization_payload(native_policy::NativeCodec codec, bool fec_switch, bool game);

platform::runtime::Task<Outcome> run(RootArgs args);

}  // namespace tavric_host::native_googcc_root
