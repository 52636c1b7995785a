// Live events of one document, as its subscribers see them.
#pragma once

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

using Event = std::variant<LocalInsert, RemoteInsert, ContentReady>;

}  // namespace platform::docs
