/*
 * Gathers messages an SCTP association gives up during a silence into holes, kept per stream. The
 * abandon hook filters each message and adds it to the stream's open hole, then wakes the sweep
 * task, which waits one interval and moves open holes to the queue that poll() reads. The lock
 * order is transport_mu, then the association's lock, then mu; so mu is never held over a call
 * into the transport.
 */
#include "platform/webrtc/peer_connection/outage_observation.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace platform::webrtc::peer_connection {

namespace rt = platform::runtime;

namespace {

struct Stream {
  // Shared, so a task waiting on it keeps it alive after observe(stream, false) erases the entry.
  std::shared_ptr<rt::Notify> notify = std::make_shared<rt::Notify>();
  std::optional<OutageHole> open;  // messages since the last sweep
  std::deque<OutageHole> found;    // swept, not yet polled
};

// Keeps the earliest messages and drops the rest: with a bound of 3, the fourth only sets
// `overflowed`.
void add_message(OutageHole& hole, HoleMessage m, std::size_t bound) {
  if (hole.abandoned.size() < bound) {
    hole.abandoned.push_back(std::move(m));
  } else {
    hole.overflowed = true;
  }
}

}  // namespace

struct OutageObservation::State {
  OutageObservationConfig config;
  // Guards only the transport pointer over a call into it; never taken by
  // the abandon hook, which runs under the association's lock.
  std::mutex transport_mu;
  sctp::SctpTransport* sctp = nullptr;

  mutable std::mutex mu;  // taken inside the association's lock, never around it
  bool detached = false;
  bool sweep_due = false;
  std::map<std::uint16_t, Stream> streams;
  rt::Notify sweep_wake;

  void on_abandoned(const sctp::AbandonedMessage& m) {
    auto silence = std::chrono::milliseconds(m.silence_ms);
    // With the default 500 ms silence and 100 ms minimum, a message that lived 250 ms needs 250 ms
    // of silence, one that lived 2 s needs 500 ms, and one that lived 40 ms needs 100 ms.
    auto needed = std::max<rt::Duration>(config.min_silence,
                                         std::min<rt::Duration>(config.silence, std::chrono::milliseconds(m.life_ms)));
    if (silence < needed) return;
    bool wake = false;
    {
      std::lock_guard l(mu);
      auto it = streams.find(m.stream_id);
      if (detached || it == streams.end()) return;
      Stream& s = it->second;
      if (!s.open) s.open = OutageHole{.stream = m.stream_id, .silence = silence};
      add_message(*s.open, HoleMessage{.size = m.size, .head = m.head}, config.max_hole_messages);
      // Only the change from false to true wakes the task, so one sweep serves all messages and
      // streams that join before it runs.
      wake = !std::exchange(sweep_due, true);
    }
    if (wake) sweep_wake.notify_one();
  }

  void sweep() {
    std::vector<std::shared_ptr<rt::Notify>> woken;
    {
      std::lock_guard l(mu);
      // Cleared under the same lock that empties the open holes: a message arriving afterwards
      // sees false and asks for a new sweep, so none is left waiting.
      sweep_due = false;
      // A connection dropped after its runtime stopped has no clock: what it
      // still held goes out unstamped rather than not at all.
      rt::Instant at = rt::Handle::try_current() ? rt::now() : rt::Instant{};
      for (auto& [id, s] : streams) {
        if (!s.open) continue;
        OutageHole hole = std::move(*s.open);
        s.open.reset();
        hole.swept_at = at;
        if (s.found.size() < config.max_queued_holes) {
          s.found.push_back(std::move(hole));
        } else {
          // The queue is full, so the newest hole absorbs this one. It keeps its own `silence` but
          // takes the later sweep instant. If two holes may queue, the third joins the second.
          OutageHole& last = s.found.back();
          for (auto& m : hole.abandoned) add_message(last, std::move(m), config.max_hole_messages);
          last.overflowed = last.overflowed || hole.overflowed;
          last.swept_at = at;
        }
        woken.push_back(s.notify);
      }
    }
    // Notified after mu is released, so a woken task can poll without waiting for this sweep.
    for (auto& n : woken) n->notify_one();
  }
};

namespace {

// Never returns by itself; it ends when the owner's sweep_ handle is dropped. The sleep comes
// after the wake, so messages given up during that interval land in the same sweep.
rt::Task<void> run_sweeps(std::shared_ptr<OutageObservation::State> s) {
  for (;;) {
    co_await s->sweep_wake.notified();
    co_await rt::sleep(s->config.sweep_interval);
    s->sweep();
  }
}

}  // namespace

std::shared_ptr<OutageObservation> OutageObservation::start(sctp::SctpTransport& sctp, OutageObservationConfig config) {
  std::shared_ptr<OutageObservation> o(new OutageObservation());
  o->state_ = std::make_shared<State>();
  o->state_->config = config;
  o->state_->sctp = &sctp;
  // The hook holds the state weakly, so one called after the observation is gone does nothing.
  std::weak_ptr<State> weak = o->state_;
  sctp.set_abandon_hook(
      [weak](const sctp::AbandonedMessage& m) {
        if (auto s = weak.lock()) s->on_abandoned(m);
      },
      kHeadBytes);
  o->sweep_ = rt::AbortOnDrop<void>(rt::spawn(run_sweeps(o->state_)));
  return o;
}

OutageObservation::~OutageObservation() { detach(); }

Result<void> OutageObservation::observe(std::uint16_t stream, bool on) {
  std::shared_ptr<rt::Notify> dropped;
  bool inserted = false;
  if (on) {
    std::lock_guard l(state_->mu);
    if (state_->detached) return fail(ErrorCode::closed, "The association is gone.");
    // Entered before the transport is asked, so a message given up right after watching begins
    // already finds its stream. `inserted` remembers whether this call made the entry, so that a
    // refused repeat leaves an earlier watch alone.
    inserted = state_->streams.try_emplace(stream).second;
  }
  Result<void> r;
  {
    // mu is released by now: the hook takes it inside the association's lock, and holding it here
    // could deadlock.
    std::lock_guard t(state_->transport_mu);
    r = state_->sctp != nullptr ? state_->sctp->observe_abandoned(stream, on)
                                : fail(ErrorCode::closed, "The association is gone.");
  }
  if ((!r && inserted) || !on) {
    std::lock_guard l(state_->mu);
    auto it = state_->streams.find(stream);
    if (it != state_->streams.end()) {
      dropped = it->second.notify;
      state_->streams.erase(it);
    }
  }
  // Wakes a waiter whose stream was dropped, so it does not wait for a hole that cannot come.
  if (dropped) dropped->notify_one();
  // Switching off succeeds even when the transport is gone or the stream was not watched.
  return on ? r : Result<void>{};
}

bool OutageObservation::observing(std::uint16_t stream) const {
  std::lock_guard l(state_->mu);
  return !state_->detached && state_->streams.contains(stream);
}

std::shared_ptr<rt::Notify> OutageObservation::notifier(std::uint16_t stream) const {
  std::lock_guard l(state_->mu);
  auto it = state_->streams.find(stream);
  return it == state_->streams.end() ? nullptr : it->second.notify;
}

// One wake may stand for several holes, so callers poll until this returns nothing. It does not
// look at `detached`, which keeps holes available after detach().
std::optional<OutageHole> OutageObservation::poll(std::uint16_t stream) {
  std::lock_guard l(state_->mu);
  auto it = state_->streams.find(stream);
  if (it == state_->streams.end() || it->second.found.empty()) return std::nullopt;
  OutageHole hole = std::move(it->second.found.front());
  it->second.found.pop_front();
  return hole;
}

void OutageObservation::detach() {
  if (!state_) return;
  {
    // The hook goes first, and clearing the pointer makes later observe(stream, true) calls fail.
    std::lock_guard t(state_->transport_mu);
    if (state_->sctp != nullptr) state_->sctp->set_abandon_hook({}, 0);
    state_->sctp = nullptr;
  }
  std::vector<std::shared_ptr<rt::Notify>> woken;
  {
    std::lock_guard l(state_->mu);
    // Makes a repeat harmless, such as the destructor's call after an explicit detach().
    if (state_->detached) return;
    state_->detached = true;
    for (auto& [id, s] : state_->streams) woken.push_back(s.notify);
  }
  // What was found stays to be polled; what was still open goes now.
  state_->sweep();
  // Every watched stream is woken, with or without holes, and only after the last sweep, so a
  // waiter finds its final holes already queued.
  for (auto& n : woken) n->notify_one();
}

}  // namespace platform::webrtc::peer_connection
