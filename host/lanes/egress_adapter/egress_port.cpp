/*
 * Routes the actor's reconcile requests to the queue registered for their (session, lease) pair,
 * through one mutex-guarded book shared by the port, the handle and the reservations. Reserving
 * puts the sending end in the book and the receiving end in the reservation; reconcile then looks
 * the sender up and either queues the request or settles it on the spot. Removing the entry, from
 * the handle or an unattached reservation's destructor, makes the pair reservable again.
 */
#include "host/lanes/egress_adapter/egress_port.h"

#include "host-control/handles/sinks.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::egress_adapter {

namespace internal {

struct DispatchBook {
  std::mutex mutex;
  std::vector<dispatch::EgressLaneBinding> unowned_bindings;
  std::map<std::pair<ids::SessionId, ids::SessionTaskLease>, platform::runtime::mpsc::UnboundedSender<PendingReconcile>>
      owners;
};

void remove_owner(DispatchBook& book, ids::SessionId root, ids::SessionTaskLease lease) {
  // Declared before the lock so that it is destroyed after it: the sender taken from the map is
  // dropped only once the mutex is free.
  std::optional<platform::runtime::mpsc::UnboundedSender<PendingReconcile>> sender;
  std::lock_guard lock(book.mutex);
  auto it = book.owners.find({root, lease});
  if (it == book.owners.end()) return;
  sender.emplace(std::move(it->second));
  book.owners.erase(it);
}

}  // namespace internal

namespace {
constexpr std::string_view kTarget = "tavric_host::egress_adapter";
}

std::pair<std::shared_ptr<ProductionEgress>, EgressHandle> ProductionEgress::make() {
  auto book = std::make_shared<internal::DispatchBook>();
  return {std::make_shared<ProductionEgress>(book), EgressHandle(book)};
}

std::expected<ReservedEgress, std::string> EgressHandle::reserve(ids::SessionId root,
                                                                 ids::SessionTaskLease lease) const {
  std::lock_guard lock(book_->mutex);
  if (book_->owners.contains({root, lease})) return std::unexpected(std::string("media task already attached"));
  auto [tx, rx] = platform::runtime::mpsc::unbounded_channel<PendingReconcile>();
  book_->owners.emplace(std::pair{root, lease}, std::move(tx));
  return ReservedEgress(book_, root, lease, std::move(rx));
}

dispatch::TaskHandle<dispatch::EgressReconcileOutcome> ProductionEgress::reconcile(
    dispatch::ReconcileEgressRequest request) {
  auto task = dispatch::EffectTask<dispatch::EgressReconcileOutcome>::make();
  std::lock_guard lock(book_->mutex);
  auto it = book_->owners.find({request.session, request.task});
  std::optional<PendingReconcile> unsent;
  if (it != book_->owners.end()) {
    // Sending under the book's mutex makes queue order match the order in which callers got the
    // lock.
    auto sent = it->second.send(PendingReconcile{std::move(request), std::move(task.completer)});
    if (sent) return std::move(task.handle);
    unsent.emplace(std::move(sent.error().value));  // the media task has ended
  } else {
    unsent.emplace(PendingReconcile{std::move(request), std::move(task.completer)});
  }
  auto& failed = unsent->request;
  // The bindings move into the book without being ended: a failed request with two lanes raises
  // unowned_bindings() by two.
  for (auto& binding : failed.lanes) book_->unowned_bindings.push_back(std::move(binding));
  if (!unsent->completer.stop().is_stopped()) {
    TAVRIC_WARN(kTarget, "egress reconcile failed — session will terminalize", {"session", failed.session.value()},
                {"task", failed.task.value()}, {"reason", kNoMediaTask});
    std::move(unsent->completer).send(dispatch::EgressFailed{std::string(kNoMediaTask)});
  }
  return std::move(task.handle);
}

std::size_t ProductionEgress::unowned_bindings() const {
  std::lock_guard lock(book_->mutex);
  return book_->unowned_bindings.size();
}

RequestReceiver ReservedEgress::take_requests() {
  if (!requests_) platform::runtime::panic("one egress attachment");
  RequestReceiver taken = std::move(*requests_);
  // Moving out of an optional leaves it engaged, so this reset is what makes a second call panic
  // and the destructor skip its drain.
  requests_.reset();
  return taken;
}

ReservedEgress::~ReservedEgress() {
  // A moved-from reservation has a null book, and an attached one has no receiver; neither may
  // remove the entry here.
  if (!book_ || !requests_) return;
  // Closing before draining keeps a request from being queued behind the last try_recv. The entry
  // stays until the drain is done, so a reserve for the same pair is refused meanwhile.
  requests_->close();
  while (auto pending = requests_->try_recv()) {
    for (auto& binding : pending->request.lanes) {
      if (binding.sink) {
        (void)binding.sink->lane_terminated(tavric_host_control::model::stream::EgressLaneEndReason{
            tavric_host_control::model::stream::EgressLaneEndReason::Kind::SourceClosed, {}});
      }
      binding.sink.reset();
    }
    // The completer drops here: the actor sees the reply close unanswered.
  }
  internal::remove_owner(*book_, root_, lease_);
}

void EgressHandle::release_media_task(ids::SessionId root, ids::SessionTaskLease lease) const {
  internal::remove_owner(*book_, root, lease);
}

}  // namespace tavric_host::egress_adapter
