// The bookkeeping behind a frame-stream lane, where every framed message
// travels on a QUIC unidirectional stream of its own. `UnitScheduler` decides
// which offered unit may start a stream now, which waits in a one-deep
// parking slot (one for an INIT, one for a key) and which is dropped; it
// bounds the streams being written; it retires units a newer key makes
// useless; and it tells each unit's task, through a one-shot channel, when its
// unit was retired. It does no I/O and holds no lock: the lane owns one and
// calls it from its write path, one call at a time.
//
// Of `limit` streams (16 on the lane), offers start units only while fewer
// than `limit - 2` are being written; the last two are kept for a parked INIT
// and a parked key, which `promote` starts, INIT first, so that the viewer's
// decoder is configured before the key arrives.
//
//   UnitScheduler s(16);
//   auto r = s.offer(UnitClass::key, bytes, /*abandon_older=*/true);
//   for (auto seq : r.retired) tombstone(seq);
//   if (r.outcome == OfferOutcome::started) spawn_unit(r.seq, std::move(*r.notice));
//   s.finished(seq);              // the unit's stream is finished, awaiting ACK
//   s.exited(seq);                // the unit's task ended
//   while (auto p = s.promote()) spawn_unit(p->seq, std::move(p->notice));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "media-core/frame/shared_bytes.h"
#include "platform/runtime/oneshot.h"

namespace tavric_host::framestream_sched {

using media_core::frame::SharedBytes;

// Chosen by the carrier from the message's kind byte.
enum class UnitClass : std::uint8_t {
  other = 0,  // deltas, masks, recovery keys and the rest
  key = 1,    // full key frames
  init = 2,   // the lane's INIT
};

// Sent to a unit's task when its unit is retired. A closed channel instead
// means the scheduler let the unit go without retiring it.
struct Disposition {};

using Notice = platform::runtime::oneshot::Receiver<Disposition>;

struct Entry {
  std::optional<platform::runtime::oneshot::Sender<Disposition>> notice;
  std::uint32_t seq = 0;
  UnitClass cls = UnitClass::other;
};

enum class OfferOutcome : std::uint8_t { started = 0, parked = 1, dropped = 2 };

struct OfferResult {
  // Retired by this offer, in order; announced to the viewer as tombstones.
  std::vector<std::uint32_t> retired;
  OfferOutcome outcome = OfferOutcome::dropped;
  // With `started`: the unit's sequence number and retirement notice.
  std::uint32_t seq = 0;
  std::optional<Notice> notice;
};

struct Promoted {
  SharedBytes bytes;
  std::uint32_t seq = 0;
  UnitClass cls = UnitClass::other;
  Notice notice;
};

class UnitScheduler {
 public:
  explicit UnitScheduler(std::size_t limit) : limit_(limit) { sending_.reserve(limit); }

  OfferResult offer(UnitClass cls, SharedBytes bytes, bool abandon_older);
  std::optional<Promoted> promote();
  // The unit's stream is finished; it now waits for the transport's ACK.
  void finished(std::uint32_t seq);
  // The unit's task ended: forget it without a disposition.
  void exited(std::uint32_t seq);
  // True when the unit was found and its task received the disposition.
  bool retire(std::uint32_t seq);
  // Retires everything in flight (the lane is shutting down); the answer
  // lists the units whose tasks were still listening.
  std::vector<std::uint32_t> cancel_all();

  const std::vector<Entry>& sending() const noexcept { return sending_; }
  const std::vector<Entry>& finished_units() const noexcept { return finished_; }
  bool has_parked_init() const noexcept { return parked_init_.has_value(); }
  bool has_parked_key() const noexcept { return parked_key_.has_value(); }
  std::uint64_t retired_count() const noexcept { return retired_; }
  std::size_t limit() const noexcept { return limit_; }
  // Sets the next sequence number (tests of the wrap).
  void set_next_seq(std::uint32_t seq) noexcept { next_seq_ = seq; }

 private:
  std::pair<std::uint32_t, Notice> send(UnitClass cls);
  // Removes the entry from `list`, sends it the disposition; true when its
  // task was still listening.
  bool retire_in(std::vector<Entry>& list, std::size_t index);

  std::vector<Entry> sending_;
  std::vector<Entry> finished_;
  std::optional<SharedBytes> parked_init_;
  std::optional<SharedBytes> parked_key_;
  std::optional<SharedBytes> last_init_;
  std::size_t limit_;
  std::uint64_t retired_ = 0;
  std::uint32_t next_seq_ = 0;
};

}  // namespace tavric_host::framestream_sched
