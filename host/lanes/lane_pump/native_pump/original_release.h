// Release mode: a session whose congestion controller paces its packets
// does not pace them in the pump (from the packet on which the controller
// is found installed). Each original goes to the controller's
// release inside an original-write scope; the release holds it until its
// pacer lets it go, writes it, and answers with a receipt: written (the
// packet as it went out, with its lease when the history is to hold it) or
// discarded (it never went out, and the unit stops there).
//
//   auto receipt = co_await release.write_original(scope, packet);
//   if (!receipt) return fail("native RTP packet write failed: " + receipt.error());
//   if (std::holds_alternative<OriginalDiscarded>(*receipt)) { close the gate; stop the unit; }
//
// A unit priced by the session's source work hands each packet's quote to
// its scope; a quote of 0 or past what the unit has left fails the write.
//
// The scope's write check is asked by the release right before the physical
// write: a session gate that no longer admits withholds the packet.
//
// A release whose pacer lets several packets go in one pass says so with
// `window()`: the pump then hands up to that many originals of a unit over
// before it waits for the oldest receipt (`hand_original`, then
// `PendingOriginal::receipt`), so each pass finds the packets its budget
// allows queued, not the one the pump was waiting on. The pacer still
// decides when each leaves; receipts come in the order the originals were
// handed over.
//
//   auto pending = co_await release.hand_original(scope, packet);   // queued for the pacer
//   ...                                                              // hand the next ones
//   auto receipt = co_await pending->receipt();                      // the oldest, once
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "host/lanes/lane_pump/native_pump/native_rtp_writer.h"
#include "host/lanes/lane_pump/native_repair/native_repair_history.h"
#include "host/media/native_source_work/ledger.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::lane_pump::native_pump {

// Classes the scope accepts: 0 original, 2 padding.
inline constexpr std::uint8_t kOriginalClass = 0;
inline constexpr std::uint8_t kPaddingClass = 2;

struct OriginalScope {
  std::uint8_t packet_class = kOriginalClass;
  std::uint32_t fid = 0;
  bool key = false;
  bool first = false;
  bool last = false;
  // True while the packet may still be written; absent is always true.
  std::shared_ptr<const std::function<bool()>> write_check;
  // The packet's quote carved out of its unit's source work: the bytes stay
  // counted until the release has written or dropped the packet.
  std::optional<native_source_work::Packet> work;
};

struct OriginalWritten {
  platform::webrtc::rtp::Packet packet;
  // The controller's lease on it, when the release hands it over: the
  // history holds it beside its copy until the copy is evicted or cleared,
  // and padding templates are made of it meanwhile (the controller pads
  // and probes only with originals it still retains). None when the
  // release retired it itself.
  std::unique_ptr<native_repair_history::OwnedLease> lease{};
};
struct OriginalDiscarded {};
using OriginalReceipt = std::variant<OriginalWritten, OriginalDiscarded>;

using ReceiptResult = std::expected<OriginalReceipt, PumpError>;

// An original handed over whose receipt may still be to come. Dropped
// before its receipt was taken, it abandons the write, as a write_original
// dropped part way does.
class PendingOriginal {
 public:
  virtual ~PendingOriginal() = default;
  // The receipt; taken once.
  virtual platform::runtime::Task<ReceiptResult> receipt() = 0;
};

// A receipt that is already there.
class SettledOriginal final : public PendingOriginal {
 public:
  explicit SettledOriginal(ReceiptResult receipt) : receipt_(std::move(receipt)) {}
  platform::runtime::Task<ReceiptResult> receipt() override { co_return std::move(receipt_); }

 private:
  ReceiptResult receipt_;
};

// The congestion controller's release of a session's originals.
class OriginalRelease {
 public:
  virtual ~OriginalRelease() = default;
  // Whether the controller paces the session now. Until it does (or when
  // the session has none), the pump paces each packet and writes it itself;
  // the answer is asked again for every packet.
  virtual bool active() const { return true; }
  virtual platform::runtime::Task<ReceiptResult> write_original(OriginalScope scope,
                                                                const platform::webrtc::rtp::Packet& packet) = 0;
  // How many originals the pump may have handed over without their
  // receipts; 1: one at a time, through write_original.
  virtual std::size_t window() const { return 1; }
  // Hands the original over and completes once the pacer holds it; the
  // receipt comes later. By default the whole write, settled.
  virtual platform::runtime::Task<std::expected<std::unique_ptr<PendingOriginal>, PumpError>> hand_original(
      OriginalScope scope, const platform::webrtc::rtp::Packet& packet) {
    auto receipt = co_await write_original(std::move(scope), packet);
    co_return std::unique_ptr<PendingOriginal>(std::make_unique<SettledOriginal>(std::move(receipt)));
  }
};

}  // namespace tavric_host::lane_pump::native_pump
