/*
 * Keeps the handles that outlived their teardown bound and settles them later. A reap takes over
 * both lists and awaits one handle at a time; one that misses its deadline is aborted and awaited
 * again, so each handle taken gives one ReapOutcome. The lists sit behind a shared pointer, which
 * is why copies of a LaneReaper park into and drain the same ones.
 */
#include "host/lanes/stream_supervisor/child.h"

namespace tavric_host::stream_supervisor {

namespace rt = platform::runtime;

namespace {

// Awaits a parked child's summary; by reference so a lost race keeps it.
class SummaryWait : public rt::Awaitable<SummaryWait> {
 public:
  explicit SummaryWait(LaneReaper::ParkedWait& wait) : wait_(wait) {}
  bool poll(const rt::Waker& w) override { return wait_.poll(w); }
  ChildSummary await_resume() { return wait_.take(); }

 private:
  LaneReaper::ParkedWait& wait_;
};

}  // namespace

LaneReaper::LaneReaper() : lists_(std::make_shared<Lists>()) {}

void LaneReaper::park(std::uint32_t sid, std::uint32_t epoch, ChildHandle<Result> handle) {
  std::lock_guard lock(lists_->wedged_mu);
  lists_->wedged.push_back(Wedged{std::move(handle), sid, epoch});
}

void LaneReaper::park_wait(std::string_view what, std::unique_ptr<ParkedWait> wait) {
  std::lock_guard lock(lists_->parked_mu);
  lists_->parked.push_back(ParkedChild{std::string(what), std::move(wait)});
}

std::size_t LaneReaper::parked_len() const {
  // Holds both locks for a consistent sum. The other methods here hold one at a time, so this
  // order cannot deadlock with them.
  std::lock_guard wedged(lists_->wedged_mu);
  std::lock_guard parked(lists_->parked_mu);
  return lists_->wedged.size() + lists_->parked.size();
}

rt::Task<std::vector<ReapOutcome>> LaneReaper::reap(rt::Duration bound) const { return reap_lists(lists_, bound); }

// Static, with the lists passed by value: the coroutine frame then keeps them alive even if the
// LaneReaper goes first.
rt::Task<std::vector<ReapOutcome>> LaneReaper::reap_lists(std::shared_ptr<Lists> lists, rt::Duration bound) {
  std::vector<ReapOutcome> out;
  std::vector<Wedged> wedged;
  {
    std::lock_guard lock(lists->wedged_mu);
    // Swapping empties the list under the lock, so no mutex is held across a co_await.
    wedged.swap(lists->wedged);
  }
  for (Wedged& w : wedged) {
    // The deadline is set afresh for each handle: three stuck ones with a bound of 5s take 15s.
    auto done = co_await rt::timeout_at(lane_pump::bounded_deadline(rt::now(), bound), w.handle);
    if (done) {
      ReapOutcome o{ReapOutcome::Kind::Finished, w.sid, w.epoch, {}, {}, {}, false};
      // Three layers: done is empty on timeout, *done fails when the task did not complete, and
      // **done is the forwarder's own Result.
      if (!*done) {
        o.err = "did not complete normally: " + done->error().text();
      } else if (!**done) {
        o.err = (*done)->error().text;
      }
      out.push_back(std::move(o));
      continue;
    }
    TAVRIC_ERROR(kSupervisorTarget,
                 "forwarder was still wedged after the carrier closed — cancelling it; its lane was never "
                 "cooperatively closed and only the carrier close reclaimed it",
                 {"sid", w.sid}, {"epoch", w.epoch});
    w.handle.abort();
    (void)co_await w.handle;
    out.push_back(ReapOutcome{ReapOutcome::Kind::Cancelled, w.sid, w.epoch, {}, {}, {}, false});
  }

  std::vector<ParkedChild> parked;
  {
    std::lock_guard lock(lists->parked_mu);
    parked.swap(lists->parked);
  }
  for (ParkedChild& p : parked) {
    ReapOutcome o{ReapOutcome::Kind::Child, 0, 0, p.what, {}, {}, false};
    SummaryWait wait(*p.wait);
    auto done = co_await rt::timeout_at(lane_pump::bounded_deadline(rt::now(), bound), wait);
    if (done) {
      if (done->kind == ChildSummary::Kind::Returned) {
        o.ended = std::move(done->text);
      } else {
        o.err = std::move(done->text);
      }
    } else {
      TAVRIC_ERROR(kSupervisorTarget, "a session child was still wedged after the carrier closed — cancelling it",
                   {"what", p.what});
      p.wait->abort();
      // Awaits the same ParkedWait again, which the lost race left in place.
      ChildSummary late = co_await SummaryWait(*p.wait);
      o.cancelled = true;
      // What a cancelled child says about its cancellation is dropped.
      if (late.kind == ChildSummary::Kind::Returned) o.ended = std::move(late.text);
    }
    out.push_back(std::move(o));
  }
  co_return out;
}

}  // namespace tavric_host::stream_supervisor
