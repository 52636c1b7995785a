#include "velid-transport-core/connection/live_event.h"

namespace velid_transport_core {
namespace {

namespace docs = platform::docs;

struct ToCore {
  CoreLiveEvent operator()(const docs::LocalInsert& e) const {
    return CoreLocalInsert{e.author.to_hex(), e.key, e.hash.to_hex(), e.len, e.timestamp};
  }
  CoreLiveEvent operator()(const docs::RemoteInsert& e) const {
    return CoreRemoteInsert{e.from.to_hex(), e.author.to_hex(), e.key, e.hash.to_hex(), e.len, e.timestamp};
  }
  CoreLiveEvent operator()(const docs::ContentReady& e) const { return CoreContentReady{e.hash.to_hex()}; }
  CoreLiveEvent operator()(const docs::AllPendingContentReady&) const { return CoreAllPendingContentReady{}; }
  CoreLiveEvent operator()(const docs::NeighbourUp& e) const { return CoreNeighbourUp{e.peer.to_hex()}; }
  CoreLiveEvent operator()(const docs::NeighbourDown& e) const { return CoreNeighbourDown{e.peer.to_hex()}; }
  CoreLiveEvent operator()(const docs::SyncFinished& e) const {
    CoreSyncFinished out{e.peer.to_hex(), e.outcome.entries_received, 0, 0,
                         static_cast<std::uint8_t>(e.origin) != 0xFF};
    if (e.outcome.entries_received != docs::kSyncFailed) {
      out.sent = e.outcome.entries_sent;
      out.duration_us = e.outcome.duration_us;
    }
    return out;
  }
};

}  // namespace

CoreLiveEvent live_event_to_core(const platform::docs::Event& event) { return std::visit(ToCore{}, event); }

}  // namespace velid_transport_core
