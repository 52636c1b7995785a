// A live event of one replicated document in the form the framework hands
// to the embedding application: ids as their text (64 lower-case hex
// digits), entry keys as bytes.
//
//   for (;;) { auto ev = co_await events.recv(); ... app.on_event(live_event_to_core(*ev)); }
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/docs/events.h"

namespace velid_transport_core {

struct CoreLocalInsert {
  std::string author;
  std::vector<std::uint8_t> key;
  std::string hash;
  std::uint64_t len = 0;
  std::uint64_t timestamp = 0;
  friend bool operator==(const CoreLocalInsert&, const CoreLocalInsert&) = default;
};

struct CoreRemoteInsert {
  std::string from;
  std::string author;
  std::vector<std::uint8_t> key;
  std::string hash;
  std::uint64_t len = 0;
  std::uint64_t timestamp = 0;
  friend bool operator==(const CoreRemoteInsert&, const CoreRemoteInsert&) = default;
};

struct CoreContentReady {
  std::string hash;
  friend bool operator==(const CoreContentReady&, const CoreContentReady&) = default;
};

struct CoreAllPendingContentReady {
  friend bool operator==(const CoreAllPendingContentReady&, const CoreAllPendingContentReady&) = default;
};

struct CoreNeighbourUp {
  std::string peer;
  friend bool operator==(const CoreNeighbourUp&, const CoreNeighbourUp&) = default;
};

struct CoreNeighbourDown {
  std::string peer;
  friend bool operator==(const CoreNeighbourDown&, const CoreNeighbourDown&) = default;
};

// `received` is all ones for a failed sync; `sent` and `duration_us` are
// then left 0. `known_origin` is false only for the reserved origin 0xFF.
struct CoreSyncFinished {
  std::string peer;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::uint64_t duration_us = 0;
  bool known_origin = true;
  friend bool operator==(const CoreSyncFinished&, const CoreSyncFinished&) = default;
};

using CoreLiveEvent = std::variant<CoreLocalInsert, CoreRemoteInsert, CoreContentReady, CoreAllPendingContentReady,
                                   CoreNeighbourUp, CoreNeighbourDown, CoreSyncFinished>;

CoreLiveEvent live_event_to_core(const platform::docs::Event& event);

}  // namespace velid_transport_core
