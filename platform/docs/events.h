// Live events of one document, as its subscribers see them.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/docs/entry.h"
#include "platform/docs/keys.h"

namespace platform::docs {

// Each subscription holds this many events; a subscriber that falls further
// behind is told how many it missed (broadcast's Lagged) and goes on from the
// oldest kept, so a slow reader never costs more memory.
inline constexpr std::size_t kEventBuffer = 64;

// An entry this node wrote (deletion markers included).
struct LocalInsert {
  AuthorId author;
  crypto::Bytes key;
  ContentHash hash;
  std::uint64_t len = 0;
  std::uint64_t timestamp = 0;
};

// An entry a peer sent that the store took.
struct RemoteInsert {
  PeerId from;
  AuthorId author;
  crypto::Bytes key;
  ContentHash hash;
  std::uint64_t len = 0;
  std::uint64_t timestamp = 0;
};

// The value an entry of this document names is now complete here.
struct ContentReady {
  ContentHash hash;
};

// Who began a sync: this node dialled the peer, or the peer dialled this
// node. The byte 0xFF is reserved.
enum class SyncOrigin : std::uint8_t { dialled = 0, accepted = 1 };

// How a sync ended. Success carries the entries received (taken by the
// store), the entries sent and the duration; failure has entries_received
// all ones (kSyncFailed) and the error's text.
inline constexpr std::uint64_t kSyncFailed = ~std::uint64_t{0};
struct SyncOutcome {
  std::uint64_t entries_received = 0;
  std::uint64_t entries_sent = 0;
  std::uint64_t duration_us = 0;
  std::string error;  // failure only
  bool ok() const { return entries_received != kSyncFailed; }
  static SyncOutcome failed(std::string error) { return {kSyncFailed, 0, 0, std::move(error)}; }
  friend bool operator==(const SyncOutcome&, const SyncOutcome&) = default;
};

// A sync of this document with a peer ended.
struct SyncFinished {
  PeerId peer;
  SyncOutcome outcome;
  SyncOrigin origin = SyncOrigin::dialled;
};

// A peer joined or left this document's gossip neighbours.
struct NeighbourUp {
  PeerId peer;
};
struct NeighbourDown {
  PeerId peer;
};

// Every value that entries from syncs named and that was being fetched is
// complete here now.
struct AllPendingContentReady {};

using Event = std::variant<LocalInsert, RemoteInsert, ContentReady, SyncFinished, NeighbourUp, NeighbourDown,
                           AllPendingContentReady>;

}  // namespace platform::docs
