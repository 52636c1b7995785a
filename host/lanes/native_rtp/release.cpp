#include "host/lanes/native_rtp/release.h"

#include <string>
#include <utility>

#include "googcc/src/session.h"
#include "host/policy/native_googcc_coordinator/handle.h"
#include "host/policy/native_googcc_transport/original.h"

namespace tavric_host::native_rtp {

namespace {

namespace pump = lane_pump::native_pump;
namespace transport = native_googcc_transport;
using platform::runtime::Task;

Task<transport::Result<void>> track_write(std::shared_ptr<platform::webrtc::media::StaticRtpTrack> track,
                                          platform::webrtc::rtp::Packet packet) {
  auto wrote = co_await track->write_rtp(std::move(packet));
  if (!wrote) co_return std::unexpected(wrote.error());
  co_return transport::Result<void>{};
}

}  // namespace

bool CoordinatorRelease::active() const {
  const auto stats = stats_.lock();
  return stats && stats->coordinator() != nullptr;
}

Task<std::expected<pump::OriginalReceipt, pump::PumpError>> CoordinatorRelease::write_original(
    pump::OriginalScope scope, const platform::webrtc::rtp::Packet& packet) {
  auto stats = stats_.lock();
  if (!stats) co_return std::unexpected(std::string("native session retired"));
  auto inner = stats->coordinator();
  if (!inner) co_return std::unexpected(std::string("native sender not installed"));
  native_googcc_coordinator::Handle handle(std::move(inner));
  const transport::OriginalMetadata metadata{.packet_class = scope.packet_class,
                                             .frame_id = scope.fid,
                                             .ssrc = packet.header.ssrc,
                                             .key_frame = scope.key,
                                             .first_of_frame = scope.first};
  Task<transport::Result<void>> write = track_write(track_, packet);
  auto outcome = co_await transport::original_write_scope_with_work(metadata, packet, handle, std::move(scope.work),
                                                                    scope.write_check, std::move(write));
  if (!outcome) co_return std::unexpected(outcome.error().message);
  auto* receipt = std::get_if<transport::OriginalReceipt>(&*outcome);
  if (receipt == nullptr) co_return pump::OriginalReceipt(pump::OriginalDiscarded{});
  platform::webrtc::rtp::Packet written = std::move(receipt->packet);
  auto retired = co_await native_googcc_coordinator::OriginalLease::retire_for(
      std::move(receipt->lease), native_googcc_coordinator::OriginalRetirement::HistoryEviction);
  if (!retired) co_return std::unexpected(retired.error());
  co_return pump::OriginalReceipt(pump::OriginalWritten{std::move(written)});
}

Task<std::expected<lane_pump::native_repair_service::WireTurn, std::string>> repair_wire_turn(
    std::weak_ptr<adaptive::NativeTxStats> stats) {
  using Out = std::expected<lane_pump::native_repair_service::WireTurn, std::string>;
  auto live = stats.lock();
  auto inner = live ? live->coordinator() : nullptr;
  if (!inner) co_return Out{};
  auto turn = co_await inner->session.acquire_wire_turn();
  if (!turn) co_return std::unexpected(turn.error().message);
  co_return Out{std::make_shared<tavric_googcc::session::WireTurn>(std::move(*turn))};
}

}  // namespace tavric_host::native_rtp
