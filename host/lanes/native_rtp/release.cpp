#include "host/lanes/native_rtp/release.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "googcc/src/session.h"
#include "host/policy/native_googcc_coordinator/handle.h"
#include "host/policy/native_googcc_transport/original.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"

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

namespace coordinator = native_googcc_coordinator;

// The coordinator's lease on a written original, held by the pump's
// history: retired when the history evicts the original (or clears it for
// a new sender); dropped unretired, or abandoned, it stops the sender.
class HeldLease final : public lane_pump::native_repair_history::OwnedLease {
 public:
  explicit HeldLease(coordinator::OriginalLease lease) : lease_(std::move(lease)) {
    lease_->set_ownership(coordinator::OriginalLeaseOwnership::Retained);
  }

  std::uint32_t ssrc() const override { return lease_->identity().ssrc; }
  std::uint16_t sequence() const override { return lease_->identity().sequence; }
  std::uint32_t timestamp() const override { return lease_->identity().timestamp; }
  bool empty_padding() const override { return lease_->identity().empty_padding; }
  std::uint64_t original_id() const override { return lease_->original_id(); }

  Task<std::expected<void, std::string>> retire(bool clearing) override {
    if (!lease_) co_return std::unexpected(std::string("original lease already retired"));
    coordinator::OriginalLease lease = std::move(*lease_);
    lease_.reset();
    co_return co_await coordinator::OriginalLease::retire_for(
        std::move(lease),
        clearing ? coordinator::OriginalRetirement::HistoryClear : coordinator::OriginalRetirement::HistoryEviction);
  }
  void abandon(std::string reason) override {
    if (!lease_) return;
    lease_->set_error(std::move(reason));
    lease_.reset();
  }
  std::expected<std::int64_t, std::string> deadline(platform::runtime::Instant at) const override {
    if (!lease_) return std::unexpected(std::string("original lease already retired"));
    auto converted = lease_->deadline(at);
    if (!converted) return std::unexpected(converted.error().message);
    return *converted;
  }
  // The pump writes its repairs on the RTX stream itself.
  Task<std::expected<lane_pump::native_repair_history::RepairVerdict, std::string>> write_repair(
      lane_pump::native_repair_history::LeaseRepair) override {
    co_return std::unexpected(std::string("repairs are not written under the original's lease"));
  }

 private:
  std::optional<coordinator::OriginalLease> lease_;
};

// One original through its write scope; `queued` runs once the coordinator
// holds it.
Task<pump::ReceiptResult> scoped_write(std::weak_ptr<adaptive::NativeTxStats> weak_stats,
                                       std::shared_ptr<platform::webrtc::media::StaticRtpTrack> track,
                                       pump::OriginalScope scope, platform::webrtc::rtp::Packet packet,
                                       std::function<void()> queued) {
  auto stats = weak_stats.lock();
  if (!stats) co_return std::unexpected(std::string("native session retired"));
  auto inner = stats->coordinator();
  if (!inner) co_return std::unexpected(std::string("native sender not installed"));
  native_googcc_coordinator::Handle handle(std::move(inner));
  const transport::OriginalMetadata metadata{.packet_class = scope.packet_class,
                                             .frame_id = scope.fid,
                                             .ssrc = packet.header.ssrc,
                                             .key_frame = scope.key,
                                             .first_of_frame = scope.first};
  Task<transport::Result<void>> write = track_write(track, packet);
  auto outcome = co_await transport::original_write_scope_with_work(
      metadata, packet, handle, std::move(scope.work), scope.write_check, std::move(write), std::move(queued));
  if (!outcome) co_return std::unexpected(outcome.error().message);
  auto* receipt = std::get_if<transport::OriginalReceipt>(&*outcome);
  if (receipt == nullptr) co_return pump::OriginalReceipt(pump::OriginalDiscarded{});
  // The pump's history holds the lease until it lets the original go.
  auto held = std::make_unique<HeldLease>(std::move(receipt->lease));
  co_return pump::OriginalReceipt(
      pump::OriginalWritten{.packet = std::move(receipt->packet), .lease = std::move(held)});
}

// A handed original's write, running in its own task; dropped before its
// receipt was taken, the task is aborted and its scope stops the sender.
class HandedWrite final : public pump::PendingOriginal {
 public:
  explicit HandedWrite(platform::runtime::JoinHandle<pump::ReceiptResult> job) : job_(std::move(job)) {}
  Task<pump::ReceiptResult> receipt() override {
    auto joined = co_await job_.release();
    if (!joined) co_return std::unexpected("native original write ended: " + joined.error().text());
    co_return std::move(*joined);
  }

 private:
  platform::runtime::AbortOnDrop<pump::ReceiptResult> job_;
};

}  // namespace

bool CoordinatorRelease::active() const {
  const auto stats = stats_.lock();
  return stats && stats->coordinator() != nullptr;
}

Task<std::expected<pump::OriginalReceipt, pump::PumpError>> CoordinatorRelease::write_original(
    pump::OriginalScope scope, const platform::webrtc::rtp::Packet& packet) {
  std::function<void()> no_signal;
  co_return co_await scoped_write(stats_, track_, std::move(scope), packet, std::move(no_signal));
}

Task<std::expected<std::unique_ptr<pump::PendingOriginal>, pump::PumpError>> CoordinatorRelease::hand_original(
    pump::OriginalScope scope, const platform::webrtc::rtp::Packet& packet) {
  auto [queued_tx, queued_rx] = platform::runtime::oneshot::channel<bool>();
  auto signal = std::make_shared<platform::runtime::oneshot::Sender<bool>>(std::move(queued_tx));
  auto job = platform::runtime::spawn(
      scoped_write(stats_, track_, std::move(scope), packet, [signal] { (void)signal->send(true); }));
  // Queued, or the write ended before it was (its sender then goes with
  // the task's frame): either way the receipt tells the rest.
  (void)co_await std::move(queued_rx);
  co_return std::unique_ptr<pump::PendingOriginal>(std::make_unique<HandedWrite>(std::move(job)));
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
