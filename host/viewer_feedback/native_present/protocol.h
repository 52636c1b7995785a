// The presentation receipt protocol of one native RTP session: the host
// offers a random binding ("native_present_cap"), the viewer proves it
// ("native_present_ready", answered by "native_present_bound"), the host names
// the key picture of the episode it watches ("native_present_anchor") and its
// end ("native_present_retired"), and answers each attributable report
// ("native_present_result"). The viewer's reports are evaluated by the
// session's ledger (`NativePresentation::report`), which owns this object.
//
//   auto protocol = std::make_shared<PresentationProtocol>();
//   control.send_first(protocol->capability());
//   protocol->ready(1, binding, now);        // queues "native_present_bound"
//   while (auto frame = protocol->take_frame()) push(*frame);
//
// Host messages wait in a four-slot outbox (bound/withdrawn capability,
// anchor/retired, result without episode, result with episode); a newer
// message replaces a pending one in its slot and the lowest slot goes first,
// so a slow control channel only ever gets the newest content.
//
// One lock guards the state. Lock order: the ledger's lock, then this one,
// then the watch's own lock; the protocol never takes the ledger's lock, and
// it calls the watch's `tick`, `reconcile`, `mapping` and `finish` with its
// lock released.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/viewer_feedback/native_present/anchor.h"
#include "host/viewer_feedback/native_present/presentation_report.h"
#include "host/viewer_feedback/native_present/recovery_watch.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/poison_mutex.h"
#include "platform/runtime/task.h"

namespace tavric_host::native_present {

// Canonical decimal of a non-zero u64 ("5", never "05", "+5" or "0").
std::optional<std::uint64_t> decimal(std::string_view text);

struct PresentationOwner {
  std::uint64_t episode = 0;
  WeakWatch watch;
  Instant deadline{};
};

struct PresentationAnchor {
  Instant written_at{};
  Instant deadline{};
  WeakWatch watch;
  std::uint64_t episode = 0;
  IdleAnchor idle_anchor;
  std::uint32_t rtp_ts = 0;
  bool settled = false;  // false while current; the retirement's result once retired
};

struct CachedReport {
  PresentationReport report;
  std::string result;
};

// Outbox slots, lowest sent first.
enum class OutboxSlot : std::uint8_t { Capability = 0, Episode = 1, Result = 2, PinnedResult = 3 };

struct ProtocolState {
  std::optional<CachedReport> latest_report;
  std::optional<CachedReport> pinned_report;
  std::optional<PresentationAnchor> anchor;
  std::optional<PresentationAnchor> retired_anchor;
  std::optional<PresentationOwner> owner;
  std::uint64_t latest_high_water = 0;
  std::uint64_t pinned_high_water = 0;
  std::map<std::uint8_t, std::string> outbox;  // slot → compact JSON of one host message
  bool negotiated = false;
  bool retired = false;
};

// One raw control frame: a 4-byte big-endian length and the JSON text.
using PresentFrame = std::vector<std::uint8_t>;

class PresentationProtocol {
 public:
  // A fresh binding of 16 secure random bytes; no entropy is a fatal
  // assertion "native presentation binding entropy".
  PresentationProtocol();
  // A binding the caller chose (tests and replays).
  explicit PresentationProtocol(std::string binding);
  PresentationProtocol(const PresentationProtocol&) = delete;
  PresentationProtocol& operator=(const PresentationProtocol&) = delete;

  const std::string& binding() const noexcept { return binding_; }

  // "native_present_cap" with "on" true, compact JSON.
  std::string capability() const;
  bool negotiated();
  bool retired();

  // The viewer's "native_present_ready": only version 1 with this binding,
  // before retirement, negotiates; anything else is ignored.
  void ready(std::uint32_t version, std::string_view binding, Instant now);
  // Reconciles the bound owner with its watch: may create the anchor (never
  // replacing one) or retire the episode.
  void sync_owner(Instant now, bool allow_expiry);
  void tick_owner(Instant now);
  static std::string anchor_message(std::string_view binding, const PresentationAnchor& anchor, Instant now);
  void retire_episode(std::uint64_t episode, bool settled);
  // Withdraws the protocol for good: only the withdrawing capability stays queued.
  void retire();

  // Takes the lowest pending message as a frame; none when the outbox is empty.
  std::optional<PresentFrame> take_frame();
  // The pending messages by slot, for diagnostics and tests.
  std::map<std::uint8_t, std::string> pending();
  // The next instant the outbox must look again without a wake: the watch's
  // wake time or the retired anchor's deadline, whichever is earlier.
  std::optional<Instant> next_wake();
  // Drops the retired anchor (and the pinned report) once its deadline is behind `now`.
  void expire_retired_anchor(Instant now);

  // The outbox task: sends every queued message into `push` as soon as a
  // place is free there, sleeping between events; retires the protocol when
  // the channel closes or the task is dropped.
  platform::runtime::Task<void> run_outbox(platform::runtime::mpsc::Sender<PresentFrame> push);

  platform::runtime::Notify& wake() noexcept { return wake_; }

  // The state lock and the result queue as report evaluation uses them, for tests.
  auto lock_for_test() { return lock(); }
  void queue_result_for_test(ProtocolState& s, const PresentationReport& report, std::string_view text) {
    result_locked(s, report, text);
  }

 private:
  friend class NativePresentation;
  using Guard = platform::runtime::PoisonMutex<ProtocolState>::Guard;
  Guard lock();
  // Queues "native_present_result" for `report`; the caller holds the lock.
  void result_locked(ProtocolState& s, const PresentationReport& report, std::string_view text);

  std::string binding_;
  platform::runtime::PoisonMutex<ProtocolState> state_;
  platform::runtime::Notify wake_;
};

}  // namespace tavric_host::native_present
