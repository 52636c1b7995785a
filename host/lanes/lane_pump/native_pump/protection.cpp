/*
 * Answers the protection core's questions from the send statistics and the ports, and carries one
 * unit through protection. `begin` asks the core to admit the unit before its originals go out;
 * each written original is then handed over, and the parities it releases come back already
 * admitted for sending. A refusal or an error ends in an empty result rather than an exception.
 * `UnitProtection` keeps a pointer to the `PumpProtection` it was begun with, so that object must
 * outlive it.
 */
#include "host/lanes/lane_pump/native_pump/protection.h"

#include "host/lanes/lane_pump/native_pump/pump_state.h"
#include "host/policy/key_budget/frame_identity.h"
#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {
constexpr std::string_view kProtectionTarget = "tavric_host::pump_b3::native_pump";
}  // namespace

bool NativeTxStatsProtection::protection_enabled() const {
  // One read of the policy serves both the null test and the call, so the two cannot see different
  // policies. Until a policy is bound this reads as protection off.
  const auto policy = stats_->policy();
  return policy && policy->protection_enabled();
}

std::optional<native_policy::NativeCodec> NativeTxStatsProtection::codec() const {
  // Calling an unset std::function throws std::bad_function_call, so a port left out answers
  // nothing instead. The other port calls below follow the same rule.
  return ports_.codec ? ports_.codec() : std::nullopt;
}

std::optional<native_policy::ProtectionAllocation> NativeTxStatsProtection::allocation() const {
  return ports_.allocation ? ports_.allocation() : std::nullopt;
}

std::optional<key_budget::ProtectedFrameEvidence> NativeTxStatsProtection::frame_evidence(
    const key_budget::FrameIdentity& frame) {
  return ports_.frame_evidence ? ports_.frame_evidence(frame) : std::nullopt;
}

std::optional<key_budget::ProtectedKeyEvidence> NativeTxStatsProtection::key_evidence(std::uint32_t fid,
                                                                                      std::uint64_t source_generation) {
  return ports_.key_evidence ? ports_.key_evidence(fid, source_generation) : std::nullopt;
}

std::optional<native_fec_pump::WriterBinding> NativeTxStatsProtection::writer_binding() const {
  return ports_.writer_binding ? ports_.writer_binding() : std::nullopt;
}

std::optional<UnitProtection> UnitProtection::begin(const PumpProtection& p, const video_au::BaseAu& unit,
                                                    const std::vector<platform::webrtc::rtp::Packet>& packets) {
  // The empty check also guards `packets.front()` below, which is undefined on an empty vector.
  if (!p.session || !p.writer || packets.empty()) return std::nullopt;
  std::vector<std::uint64_t> sizes;
  sizes.reserve(packets.size());
  for (const auto& packet : packets) sizes.push_back(packet.marshal_size());
  // The SSRC is the session's media SSRC rather than the one in the packet headers, which the
  // packetizer leaves at 0.
  const native_fec_pump::FrameFacts facts{.identity = key_budget::FrameIdentity::from_au(unit),
                                          .fid = unit.fid,
                                          .source_generation = unit.src_gen,
                                          .key = unit.is_key(),
                                          .codec = unit.codec.value_or(""),
                                          .ssrc = p.media_ssrc,
                                          .rtp_timestamp = packets.front().header.timestamp};
  auto frame = native_fec_pump::ProtectedFrame::begin(*p.session, facts, sizes, rt::now(), std::nullopt);
  if (!frame) return std::nullopt;
  return UnitProtection(p, std::move(*frame));
}

bool UnitProtection::owner_current() { return frame_.owner_current(nullptr); }

std::vector<native_fec::Packet> UnitProtection::after_original(const platform::webrtc::rtp::Packet& original, bool last,
                                                               ProtectionCounters& counters) {
  // Parity covers the original as the viewer receives it: on the media SSRC.
  auto wire = original;
  // Only the copy is restamped; the caller's packet keeps its own SSRC.
  wire.header.ssrc = p_->media_ssrc;
  auto bytes = wire.marshal();
  if (!bytes) return {};
  auto made = frame_.after_original(*bytes, p_->extensions, last);
  if (!made) {
    TAVRIC_DEBUG(kProtectionTarget, "native RTP original left unprotected",
                 {"error", native_fec::name_of(made.error())});
    // An error costs the unit its parity, not its delivery: the caller gets the same empty list as
    // when no block closed.
    frame_.cancel();
    return {};
  }
  std::vector<native_fec::Packet> out;
  for (auto& parity : *made) {
    // Each parity is admitted on its own, and a refusal does not stop the ones after it. With
    // three released and the second refused, the first and third are returned and
    // `refused_parities` rises by one.
    if (frame_.enter_parity(rt::now(), parity)) {
      out.push_back(std::move(parity));
    } else {
      ++counters.refused_parities;
    }
  }
  return out;
}

}  // namespace tavric_host::lane_pump::native_pump
