/*
 * Hands document syncs to the store and repeats them until an outcome arrives. A request records
 * its peers in the shared table, wakes the run task and makes the first hand-off itself. The run
 * task sleeps until the next due time, an event or a wake, then hands over what is due or feeds a
 * sync's outcome back into the table. Both sides reach the table only under the mutex in Shared.
 */
#include "velid-transport-core/doc_sync/keeper.h"

#include <variant>

#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/doc_sync/test_support.h"

namespace velid_transport_core::doc_sync {
namespace rt = platform::runtime;
namespace {

constexpr std::string_view kTarget = "velid_transport_core::doc_sync";

std::vector<std::string> texts_of(const Peers& peers) {
  std::vector<std::string> out;
  out.reserve(peers.size());
  for (const auto& p : peers) out.push_back(p.to_string());
  return out;
}

}  // namespace

rt::Task<std::expected<void, std::string>> OwnedDoc::start_sync(Peers peers) {
  // The hook comes before the closed check, so a start it takes reports success even on a closed
  // document, and start_ is not called.
  if (test_support::take_lost_sync_start(label_, texts_of(peers))) co_return std::expected<void, std::string>{};
  if (doc_.is_closed()) co_return std::unexpected(std::string("the document is closed"));
  co_return start_(doc_, peers);
}

rt::Task<std::expected<EventStream, std::string>> OwnedDoc::subscribe() {
  if (doc_.is_closed()) co_return std::unexpected(std::string("the document is closed"));
  auto r = doc_.subscribe();
  if (!r) co_return std::unexpected(r.error().message);
  co_return std::move(*r);
}

std::expected<Peers, std::string> addrs(const std::vector<std::string>& texts) {
  Peers out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto id = platform::p2p::EndpointId::parse(t);
    if (!id) return std::unexpected(id.error().message);
    out.push_back(*id);
  }
  return out;
}

Shared::Shared(const SyncPolicy& policy) : table(policy), start(rt::now()) {}

// Table times count from start, so due values compare directly with this; arming a timer needs
// start added back.
Duration Shared::now() const { return rt::now() - start; }

rt::Task<void> run(std::shared_ptr<Rounds> rounds, EventStream events, std::shared_ptr<Shared> shared,
                   SyncPolicy policy) {
  for (;;) {
    std::optional<Duration> next;
    {
      std::lock_guard lock(shared->mu);
      next = shared->table.next_due();
    }
    // With an empty table there is no deadline, and the loop waits on events and wakes alone.
    rt::Sleep timer(next ? rt::checked_add(shared->start, *next) : std::nullopt);
    auto woke = co_await rt::select_random(events.recv(), timer, shared->wake.notified());
    // Going round again is the whole answer to a wake: it rereads next_due, which a new request
    // may have brought forward.
    if (woke.index() == 2) continue;
    if (woke.index() == 1) {
      std::vector<std::string> keys;
      {
        const Duration now = shared->now();
        std::lock_guard lock(shared->mu);
        // due also moves each returned entry's next check ahead, for example from 1 s to 3 s, so a
        // failed hand-off below needs no table update.
        keys = shared->table.due(now);
      }
      if (keys.empty()) continue;
      auto peers = addrs(keys);
      if (!peers) continue;  // the entries stay armed
      // Events wait unread while this runs. The outer result tells of the timeout, the inner one
      // of the store's answer.
      auto started = co_await rt::timeout(policy.handoff_timeout, rounds->start_sync(std::move(*peers)));
      if (!started) {
        TAVRIC_DEBUG(kTarget, "doc sync retry hand-off timed out; will retry");
      } else if (!*started) {
        TAVRIC_DEBUG(kTarget, "doc sync retry did not start; will retry", {"error", started->error()});
      }
      continue;
    }
    auto& item = std::get<0>(woke);
    if (item) {
      if (const auto* done = std::get_if<platform::docs::SyncFinished>(&*item)) {
        const Duration now = shared->now();
        std::lock_guard lock(shared->mu);
        // The hex text must equal the to_string() key that request recorded, or the outcome would
        // miss its entry.
        shared->table.finished(done->peer.to_hex(), done->outcome.ok(), now);
      }
      continue;
    }
    // The stream ended or lost events: take a fresh one after a pause.
    co_await rt::sleep(policy.base_delay);
    // Outcomes sent between the two streams are missed, but those peers stay in the table and come
    // due as usual.
    auto fresh = co_await rounds->subscribe();
    if (!fresh) {
      // Without events nothing can be retried for this document any more;
      // say so once, since the requests' own first attempts still go out.
      TAVRIC_WARN(kTarget,
                  "doc sync keeper stopped: cannot resubscribe to the document's events; failed syncs are no longer "
                  "retried",
                  {"error", fresh.error()});
      co_return;
    }
    events = std::move(*fresh);
  }
}

rt::Task<std::expected<SyncKeeper, std::string>> SyncKeeper::start_on(std::shared_ptr<Rounds> rounds,
                                                                      SyncPolicy policy) {
  // Subscribing before the keeper exists means no request can start a sync whose outcome precedes
  // the stream.
  auto events = co_await rounds->subscribe();
  if (!events) co_return std::unexpected(std::move(events.error()));
  SyncKeeper k;
  k.rounds_ = rounds;
  k.policy_ = policy;
  k.shared_ = std::make_shared<Shared>(policy);
  // The task shares ownership of rounds and table, so moving the keeper out does not disturb it.
  k.task_ = rt::AbortOnDrop<void>(rt::spawn(run(rounds, std::move(*events), k.shared_, policy)));
  co_return k;
}

rt::Task<std::expected<SyncKeeper, std::string>> SyncKeeper::start(platform::docs::Doc doc, std::string label,
                                                                   StartSyncFn fn, SyncPolicy policy) {
  auto rounds = std::make_shared<OwnedDoc>(std::move(doc), std::move(label), std::move(fn));
  co_return co_await start_on(std::move(rounds), policy);
}

rt::Task<std::expected<void, std::string>> SyncKeeper::request(std::vector<std::string> peer_texts) {
  auto peers = addrs(peer_texts);
  if (!peers) co_return std::unexpected(std::move(peers.error()));
  {
    const Duration now = shared_->now();
    std::lock_guard lock(shared_->mu);
    // Recording comes before the hand-off, so peers whose first attempt fails or times out are
    // still retried, even though the caller gets an error.
    for (const auto& p : *peers) shared_->table.ask(p.to_string(), now);
  }
  shared_->wake.notify_one();
  auto started = co_await rt::timeout(policy_.handoff_timeout, rounds_->start_sync(std::move(*peers)));
  if (!started) co_return std::unexpected(std::string("handing the sync to the engine timed out"));
  co_return std::move(*started);
}

}  // namespace velid_transport_core::doc_sync
