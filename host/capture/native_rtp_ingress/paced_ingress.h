// Between the capture chain's base broadcast (4 units) and one session's
// native RTP pump, which spends most of its time waiting on its pacer and
// its track. While the pump waits (`during`), the ingress keeps reading the
// broadcast into its own queue, so the chain never overruns the pump's
// subscription; `recv` hands out the oldest queued unit, or reads the
// broadcast when nothing is queued.
//
// The queue holds at most 512 entries and 16 MiB: past either it is
// discarded whole and replaced by one lag marker, which the pump treats as
// a broadcast lag. When its oldest unit has waited 200 ms the queue skips
// to the newest key of the same source generation and codec; after the
// viewer lost its picture (`skip_to_recovery_key`) it skips to a queued key
// at once, whatever the front's age, until a key is handed out. Every unit
// that leaves without reaching the pump gives its source-work bytes back.
//
//   PacedIngress ingress(std::move(subscription));
//   ingress.set_pressure(latch);
//   ingress.set_source_work(work, admission_on);
//   for (;;) {
//     auto item = co_await ingress.recv();
//     ...
//     co_await ingress.during(pacer.pace(bytes, rate));
//   }
//
// One ingress per pump task; it is never shared between threads. The two
// source checks are the exception: they may run anywhere.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "host/media/native_source_work/encoding.h"
#include "host/media/video_au/base_au.h"
#include "host/policy/native_policy/book.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"

namespace tavric_host::native_rtp_ingress {

namespace rt = platform::runtime;
using Item = std::expected<video_au::BaseAu, rt::broadcast::RecvError>;
using SourceCheck = std::shared_ptr<const std::function<bool()>>;

inline constexpr std::size_t kQueueEntryLimit = 512;
inline constexpr std::uint64_t kQueueByteLimit = std::uint64_t{16} * 1024 * 1024;
inline constexpr rt::Duration kCatchUpAge = std::chrono::milliseconds(200);

struct IngressObservation {
  std::uint64_t oldest_queued_ms = 0;
  std::uint64_t max_dequeued_ms = 0;
  std::size_t queued_frames = 0;
  std::uint64_t queued_bytes = 0;
};

// The source-work claim of the unit last handed out.
struct Untracked {};
struct Unclaimed {};
using Claim = std::variant<Untracked, Unclaimed, native_source_work::Encoded>;

class PacedIngress {
 public:
  explicit PacedIngress(rt::broadcast::Receiver<video_au::BaseAu> source) : source_(std::move(source)) {}
  PacedIngress(const PacedIngress&) = delete;
  PacedIngress& operator=(const PacedIngress&) = delete;
  // Gives back the source-work bytes of everything still held or readable.
  ~PacedIngress();

  // Runs `op` to completion while draining the broadcast into the queue.
  // The operation is polled first on every wake-up, so a busy broadcast
  // never starves it.
  template <typename T>
  rt::Task<T> during(rt::Task<T> op) {
    auto won = co_await rt::select_biased(std::move(op), drain());
    if constexpr (std::is_void_v<T>) {
      co_return;
    } else {
      co_return std::move(std::get<0>(won));
    }
  }

  rt::Task<Item> recv();
  // The viewer has lost its picture and a key is on its way: a delta queued
  // before a retained key can no longer be shown, and writing it only holds
  // the key back. Until a key is handed out, the catch-up skips to a queued
  // key of the front's run however young the front is.
  void skip_to_recovery_key() { recovery_pending_ = true; }
  bool recovery_key_pending() const { return recovery_pending_; }
  void prepend_startup(video_au::BaseAu unit);
  // Binding a second owner is a programming fault.
  void set_source_work(native_source_work::Work work, bool admission);
  void set_pressure(std::shared_ptr<native_policy::QueuePressure> pressure);
  IngressObservation take_observation();
  bool has_unread_source() const;
  // The one unit waiting unread, when exactly one unit (and nothing else)
  // is queued or readable; a readable one is moved into the queue first, so
  // `recv` still hands it out. None otherwise. The pointer lives until the
  // next call that changes the queue.
  const video_au::BaseAu* sole_unread_unit();
  // True while the broadcast is open and still has a sender.
  SourceCheck source_open_check() const;
  // True while nothing was unread when made and the source has published
  // nothing since.
  SourceCheck source_priority_check() const;

  std::uint64_t last_dequeued_ms() const { return last_dequeued_us_ / 1000; }
  std::uint64_t last_dequeued_us() const { return last_dequeued_us_; }
  const Claim& claim() const { return claim_; }
  // The claim of the unit just handed out, leaving the slot unclaimed.
  Claim take_claim() { return std::exchange(claim_, Claim(Unclaimed{})); }
  std::size_t queued_entries() const { return queue_.size(); }
  bool closed() const { return closed_; }

  // Queues one item read from the broadcast (the drain's step; public for
  // the pump's tests of overflow).
  void retain(Item item);

 private:
  struct Entry {
    rt::Instant at;
    Item item;
  };
  rt::Task<void> drain();
  void catch_up();
  void give_back(const video_au::BaseAu& unit);
  void report_pressure();
  std::uint64_t oldest_age_ms(rt::Instant now) const;

  std::deque<Entry> queue_;
  rt::broadcast::Receiver<video_au::BaseAu> source_;
  std::uint64_t max_dequeued_ms_ = 0;
  std::uint64_t last_dequeued_us_ = 0;
  std::optional<native_source_work::Work> work_;
  Claim claim_ = Untracked{};
  std::uint64_t queued_bytes_ = 0;
  std::shared_ptr<native_policy::QueuePressure> pressure_;
  bool closed_ = false;
  bool admission_ = false;
  bool recovery_pending_ = false;
};

}  // namespace tavric_host::native_rtp_ingress
