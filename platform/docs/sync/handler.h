// Sync over the peer-to-peer endpoint: the handler that answers a peer's
// sync on either of the two ALPNs (versions 1 and 2 are one protocol under
// two names), and the dialling side.
//
//   auto handler = std::make_shared<SyncHandler>(store, SyncOptions{});
//   router.accept(std::string(kSyncAlpnV1), handler).accept(std::string(kSyncAlpnV2), handler);
//   auto stats = co_await sync_with(*endpoint, doc, peer_id);   // offers version 2 first
//
// A session is one bidirectional stream: the dialler's open frame, then
// turns (protocol.h) until one side has nothing to answer; each side then
// finishes its stream. A side that fails sends an abort frame with the
// reason, so both report the same failure. Every read waits at most the
// idle time-out: a stalled peer ends the session. Both sides tell the
// document's subscribers with one SyncFinished.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/docs/store.h"
#include "platform/docs/sync/reconcile.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/task.h"

namespace platform::docs::sync {

inline constexpr std::string_view kSyncAlpnV1 = "tavric/docs-sync/1";
inline constexpr std::string_view kSyncAlpnV2 = "tavric/docs-sync/2";

// Both names, the newer first, for an endpoint's ALPN list.
std::vector<std::string> sync_alpns();

struct SyncOptions {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  // The longest wait for the peer's next bytes.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  SessionLimits limits;
};

PeerId peer_id_of(const p2p::EndpointId& id);

// The dialling side: syncs `doc` with `peer` (its address known to the
// endpoint). Reports SyncFinished (origin dialled) to the document's
// subscribers, and answers the same outcome.
runtime::Task<Result<SessionStats>> sync_with(const p2p::Endpoint& endpoint, Doc doc, p2p::EndpointId peer,
                                              SyncOptions options = {});

// The answering side, for every namespace `store` holds. The store must
// outlive the handler's sessions (the node shuts the router down first).
class SyncHandler : public p2p::ProtocolHandler {
 public:
  // `on_session` (when set) hears of each session a peer began on a held document.
  using SessionFn = std::function<void(const NamespaceId&, const p2p::EndpointId&)>;
  // `on_synced` (when set) hears of each session that ended well, with what it took.
  using SyncedFn = std::function<void(const Doc&, const p2p::EndpointId&, const SessionStats&)>;
  SyncHandler(Store& store, SyncOptions options, SessionFn on_session = {}, SyncedFn on_synced = {})
      : store_(store), options_(options), on_session_(std::move(on_session)), on_synced_(std::move(on_synced)) {}
  runtime::Task<void> accept(p2p::Connection conn) override;

 private:
  runtime::Task<void> serve(p2p::Connection conn, p2p::BiStream stream);
  Store& store_;
  SyncOptions options_;
  SessionFn on_session_;
  SyncedFn on_synced_;
};

}  // namespace platform::docs::sync
