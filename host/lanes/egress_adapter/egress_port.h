// The actor's egress port on the host side, and each session root's right to
// one media task.
//
// `ProductionEgress::make` gives the port (installed as the actor's
// EgressPort) and the handle (given to the session-root port) over one book.
// The session-root port reserves once per registered root; the reservation
// queues the actor's requests, in issue order, until the session's media task
// takes them. A request for a (session, lease) with no queue, or whose media
// task has ended, is answered "no owned media task for this session
// incarnation" (or left unanswered when the actor already stopped it).
//
//   auto [port, egress] = ProductionEgress::make();
//   auto reserved = egress.reserve(root, lease);      // fatal on failure at the caller
//   auto requests = reserved->take_requests();        // the media task's receiver
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host-control/ports/dispatch/ports.h"
#include "platform/runtime/mpsc.h"

namespace tavric_host::egress_adapter {

namespace ids = tavric_host_control::ids;
namespace dispatch = tavric_host_control::ports::dispatch;

inline constexpr std::string_view kNoMediaTask = "no owned media task for this session incarnation";

// One request as it waits for the media task.
struct PendingReconcile {
  dispatch::ReconcileEgressRequest request;
  dispatch::TaskCompleter<dispatch::EgressReconcileOutcome> completer;
};

using RequestReceiver = platform::runtime::mpsc::Receiver<PendingReconcile>;

namespace internal {
struct DispatchBook;
}

class ReservedEgress;
class EgressCoordinator;
struct EgressAttachment;

// Given to the session-root port; shares the port's book.
class EgressHandle {
 public:
  explicit EgressHandle(std::shared_ptr<internal::DispatchBook> book) : book_(std::move(book)) {}
  // "media task already attached" when (root, lease) already has a queue.
  std::expected<ReservedEgress, std::string> reserve(ids::SessionId root, ids::SessionTaskLease lease) const;
  // The media task's end: its queue closes and later requests for (root,
  // lease) get the failure outcome; the pair may be reserved again.
  void release_media_task(ids::SessionId root, ids::SessionTaskLease lease) const;

 private:
  std::shared_ptr<internal::DispatchBook> book_;
};

class ProductionEgress final : public dispatch::EgressPort {
 public:
  static std::pair<std::shared_ptr<ProductionEgress>, EgressHandle> make();
  explicit ProductionEgress(std::shared_ptr<internal::DispatchBook> book) : book_(std::move(book)) {}

  // Never waits for the media task.
  dispatch::TaskHandle<dispatch::EgressReconcileOutcome> reconcile(dispatch::ReconcileEgressRequest request) override;

  // Lane bindings of requests that found no media task; kept until the book goes.
  std::size_t unowned_bindings() const;

 private:
  std::shared_ptr<internal::DispatchBook> book_;
};

// A root's right to one media task. Dropped unattached, it ends every queued
// request: each lane binding is reported SourceClosed, in order, and each
// reply is dropped unanswered; then the book entry goes.
class ReservedEgress {
 public:
  ReservedEgress(std::shared_ptr<internal::DispatchBook> book, ids::SessionId root, ids::SessionTaskLease lease,
                 RequestReceiver requests)
      : book_(std::move(book)), root_(root), lease_(lease), requests_(std::move(requests)) {}
  ReservedEgress(ReservedEgress&&) noexcept = default;
  ReservedEgress& operator=(ReservedEgress&&) = delete;
  ReservedEgress(const ReservedEgress&) = delete;
  ReservedEgress& operator=(const ReservedEgress&) = delete;
  ~ReservedEgress();

  ids::SessionId root() const noexcept { return root_; }
  ids::SessionTaskLease lease() const noexcept { return lease_; }

  // What attaching the media task takes; fatal "one egress attachment" the
  // second time. From then on the media task removes the book entry when it
  // ends (`EgressHandle::release_media_task`).
  RequestReceiver take_requests();
  // The session's media task over the reservation's queue; the same once
  // only ("one egress attachment"). The coordinator removes the book entry
  // when its run ends.
  std::unique_ptr<EgressCoordinator> attach(EgressAttachment attachment);

 private:
  std::shared_ptr<internal::DispatchBook> book_;
  ids::SessionId root_;
  ids::SessionTaskLease lease_;
  std::optional<RequestReceiver> requests_;
};

}  // namespace tavric_host::egress_adapter
