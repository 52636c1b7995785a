// The sync keeper of one replicated document: once a sync with some peers is
// requested, it watches the document's events for each peer's outcome and
// hands the peers that have none in time to the store again, with back-off,
// until a sync with each succeeds.
//
//   auto keeper = co_await SyncKeeper::start_on(rounds, {});       // or the first subscribe's error
//   co_await keeper->request({peer_hex});                         // recorded, then one hand-off now
//
// One run task per keeper (aborted with it) does the retries; requesters
// hand off their own first attempt. The table's lock is never held across a
// wait or a call into the store.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/docs/events.h"
#include "platform/docs/store.h"
#include "platform/p2p/endpoint_id.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/doc_sync/retries.h"

namespace velid_transport_core::doc_sync {

using EventStream = platform::runtime::broadcast::Receiver<platform::docs::Event>;
using Peers = std::vector<platform::p2p::EndpointId>;

// What the keeper needs of the store, for one document.
class Rounds {
 public:
  virtual ~Rounds() = default;
  // Answers once the store accepted or refused the sync.
  virtual platform::runtime::Task<std::expected<void, std::string>> start_sync(Peers peers) = 0;
  virtual platform::runtime::Task<std::expected<EventStream, std::string>> subscribe() = 0;
};

// The store's start-sync request for one document (the sync engine's).
using StartSyncFn = std::function<std::expected<void, std::string>(const platform::docs::Doc&, const Peers&)>;

// Rounds over a store's document handle.
class OwnedDoc final : public Rounds {
 public:
  OwnedDoc(platform::docs::Doc doc, std::string label, StartSyncFn start)
      : doc_(std::move(doc)), label_(std::move(label)), start_(std::move(start)) {}
  platform::runtime::Task<std::expected<void, std::string>> start_sync(Peers peers) override;
  platform::runtime::Task<std::expected<EventStream, std::string>> subscribe() override;

 private:
  platform::docs::Doc doc_;
  std::string label_;
  StartSyncFn start_;
};

// The peers of id texts, or the error of the first that names no endpoint.
std::expected<Peers, std::string> addrs(const std::vector<std::string>& texts);

struct Shared {
  explicit Shared(const SyncPolicy& policy);
  platform::runtime::Notify wake;
  std::mutex mu;
  Retries table;
  platform::runtime::Instant start;
  Duration now() const;
};

// The keeper's task; ends only when resubscribing fails.
platform::runtime::Task<void> run(std::shared_ptr<Rounds> rounds, EventStream events, std::shared_ptr<Shared> shared,
                                  SyncPolicy policy);

class SyncKeeper {
 public:
  static platform::runtime::Task<std::expected<SyncKeeper, std::string>> start_on(std::shared_ptr<Rounds> rounds,
                                                                                  SyncPolicy policy);
  static platform::runtime::Task<std::expected<SyncKeeper, std::string>> start(platform::docs::Doc doc,
                                                                               std::string label, StartSyncFn fn,
                                                                               SyncPolicy policy);

  // Records the peers, wakes the run task and hands one attempt to the
  // store, bounded by the hand-off timeout. A text that names no endpoint
  // fails the request before anything is recorded.
  platform::runtime::Task<std::expected<void, std::string>> request(std::vector<std::string> peer_texts);

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Rounds> rounds_;
  std::shared_ptr<Shared> shared_;
  platform::runtime::AbortOnDrop<void> task_;
  SyncPolicy policy_;
};

}  // namespace velid_transport_core::doc_sync
