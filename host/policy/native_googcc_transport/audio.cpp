#include "host/policy/native_googcc_transport/audio.h"

#include <array>
#include <utility>
#include <variant>

#include "host/media/native_source_work/audio/permit.h"
#include "host/policy/native_audio/sample_scope.h"

namespace tavric_host::native_googcc_transport {

namespace {

using native_googcc_coordinator::error;
using native_googcc_release::RepairRetired;
using native_googcc_release::Withdrawn;
using native_googcc_release::Written;
using platform::runtime::Task;
namespace work_audio = native_source_work::audio;

constexpr std::uint64_t kCostLimit = 65'536;

// The wire cost of the packet with its transport-wide placeholder: its
// marshalled size and the geometry's two overheads; none when it reaches
// 65,536 or a sum overflows.
std::optional<std::uint16_t> packet_cost(std::size_t marshalled, const work_audio::Geometry& geometry) {
  std::uint64_t cost = marshalled;
  for (std::uint64_t overhead : {geometry.first_overhead(), geometry.second_overhead()}) {
    if (overhead >= kCostLimit || cost >= kCostLimit) return std::nullopt;
    cost += overhead;
  }
  if (cost >= kCostLimit) return std::nullopt;
  return static_cast<std::uint16_t>(cost);
}

}  // namespace

Task<native_googcc_coordinator::Result<std::size_t>> write_audio(
    native_googcc_coordinator::Handle handle, const adaptive::NativeTxStats& stats, native_audio::SampleSlot& slot,
    platform::webrtc::rtp::Packet packet, std::shared_ptr<platform::webrtc::media::RtpWriter> downstream,
    std::shared_ptr<std::atomic<std::uint64_t>> generation, std::uint8_t twcc_id) {
  auto scope = native_audio::SampleScope::claim(slot);
  if (!scope) co_return std::unexpected(error(std::move(scope.error())));
  if (!(*scope)->admits()) co_return std::size_t{0};

  auto work = stats.source_work();
  if (!work) co_return std::unexpected(error("selected audio has no shared Work owner"));
  auto geometry = work_audio::audio_geometry(*work);
  if (!geometry) co_return std::size_t{0};
  if (packet.header.ssrc != geometry->ssrc() || packet.header.payload_type != geometry->payload_type() ||
      twcc_id != geometry->twcc_id()) {
    co_return std::unexpected(error("selected audio header differs from negotiated geometry"));
  }

  // Priced as the wire will carry it: with the transport-wide sequence the
  // stack's next stage writes under the same id.
  platform::webrtc::rtp::Packet priced = packet;
  const std::array<std::uint8_t, 2> placeholder{0, 0};
  if (auto set = priced.header.set_extension(twcc_id, placeholder); !set) co_return std::unexpected(set.error());
  if (priced.header.marshal_size() != geometry->header_size()) {
    co_return std::unexpected(error("selected audio binding differs from negotiated geometry"));
  }
  const auto cost = packet_cost(priced.marshal_size(), *geometry);
  if (!cost) co_return std::unexpected(error("selected audio packet cost overflow"));

  auto reservation = work_audio::reserve_audio(*work, *cost, *geometry);
  if (!reservation) co_return std::size_t{0};
  std::shared_ptr<work_audio::Permit> permit = std::move(reservation->second);
  std::optional<native_source_work::Packet> charged(std::move(reservation->first));
  reservation.reset();

  native_googcc_release::SendMetadata metadata{.packet_class = native_googcc_release::wire_class::kAudio,
                                               .ssrc = geometry->ssrc(),
                                               .wire_size = *cost,
                                               .rtp_timestamp = packet.header.timestamp};
  native_googcc_release::WirePacket wire{
      .packet = std::move(packet),
      .downstream = std::move(downstream),
      // The reserved bytes travel as the packet's share of the work, so the
      // coordinator charges nothing more for it.
      .work = std::move(charged),
      .generation = std::move(generation),
      .expected_generation = 1,
      // Holds the permit until the packet is written or dropped.
      .release_check = std::make_shared<const std::function<bool()>>([permit] { return permit != nullptr; }),
  };
  // Named, not a temporary of the awaited call.
  std::function<bool()> permit_current = [permit] { return permit->current(); };
  permit.reset();
  auto answer = co_await handle.write_audio(std::move(wire), metadata, std::move(permit_current));
  if (!answer) co_return std::unexpected(answer.error());
  if (std::holds_alternative<RepairRetired>(*answer)) {
    co_return std::unexpected(error("audio received repair retirement"));
  }
  if (std::holds_alternative<Withdrawn>(*answer)) co_return std::size_t{0};
  const std::size_t bytes = std::get<Written>(*answer).bytes;
  if (bytes == 0) co_return std::unexpected(error("audio completion returned zero bytes"));
  (*scope)->count_written();
  co_return bytes;
}

}  // namespace tavric_host::native_googcc_transport
