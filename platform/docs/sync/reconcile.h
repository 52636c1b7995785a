// One side of a sync: the replica's entries as the session began (a
// snapshot in (author, key) order with prefix sums of their digests), and the
// answer to each turn of the peer's. No network here: the caller carries the
// frames (protocol.h) between the two sides.
//
//   auto me = *Reconciler::open(doc, peer);
//   send(me.first_turn());                       // the dialler only
//   for each frame of the peer's turn: me.receive(frame.parts)
//   auto reply = *me.end_of_turn();              // none: the sync is over
//
// Entries the peer sends go through Doc::insert_remote as they arrive; the
// first one refused ends the session with its reason. A session is used
// from one thread at a time; it blocks on the store, so a runtime task
// drives it through spawn_blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/docs/store.h"
#include "platform/docs/sync/protocol.h"

namespace platform::docs::sync {

// The bounds a session keeps to whatever the peer sends.
struct SessionLimits {
  std::size_t max_turns = 4096;               // the peer's turns, a dishonest peer's echoes included
  std::size_t max_ranges_per_turn = 8192;     // fingerprint and items parts in one turn of the peer's
  std::size_t max_range_bytes = 32u << 20;    // the bounds of the fingerprints of one turn, held till its end
  std::size_t max_wants_per_turn = 1u << 20;  // slots the peer asks for in one turn
};

struct SessionStats {
  std::uint64_t entries_received = 0;  // taken by the store (newer than what it held)
  std::uint64_t entries_stale = 0;     // sent by the peer, already held or older
  std::uint64_t entries_sent = 0;
  std::uint64_t turns = 0;  // the peer's turns
  // The values the entries taken name (deletion markers name none), to fetch.
  std::vector<ContentHash> content_received;
};

// The entries of one namespace, in (author, key) order.
class Snapshot {
 public:
  struct Item {
    Entry entry;
    Digest digest{};
    Digest slot{};
  };
  static Result<Snapshot> of(Doc& doc);
  static Snapshot of_entries(std::vector<Entry> entries);

  std::size_t size() const { return items_.size(); }
  const Item& at(std::size_t i) const { return items_[i]; }
  // The first item at or after `b`.
  std::size_t lower_bound(const Bound& b) const;
  Digest fingerprint(std::size_t from, std::size_t to) const;
  std::optional<std::size_t> find_slot(const Digest& slot) const;
  Summary summary(std::size_t i) const;
  Bound bound_at(std::size_t i) const;

 private:
  struct DigestHash {
    std::size_t operator()(const Digest& d) const;
  };
  std::vector<Item> items_;
  std::vector<DigestSum> prefix_;  // prefix_[i]: the sum of the first i digests
  std::unordered_map<Digest, std::size_t, DigestHash> slots_;
};

class Reconciler {
 public:
  static Result<Reconciler> open(Doc doc, const PeerId& peer, SessionLimits limits = {});

  // The dialler's first turn: one fingerprint over everything.
  std::vector<Part> first_turn() const;
  // One frame of the peer's turn. Fails (and the session is over) on a
  // refused entry, a peer past the limits, or a store failure.
  Result<void> receive(std::vector<Part> parts);
  // After the peer's last frame of a turn: the answer, or none when the
  // peer's turn asked for none and the sync is over. An answer that itself
  // asks for none (asks_reply) ends the sync once sent.
  Result<std::optional<std::vector<Part>>> end_of_turn();

  const SessionStats& stats() const { return stats_; }
  const Snapshot& snapshot() const { return snap_; }

 private:
  Reconciler(Doc doc, const PeerId& peer, Snapshot snap, SessionLimits limits);
  void answer_fingerprint(const FingerprintPart& p, std::size_t ranges_left);
  Result<void> take_part(Part& p);
  void answer_items(const ItemsPart& p);
  Result<void> take_entry(const EntryPart& p);
  void queue_entry(std::size_t index);
  Result<void> fill_entries(std::vector<Part>& out);

  Doc doc_;
  PeerId peer_;
  Snapshot snap_;
  SessionLimits limits_;
  SessionStats stats_;
  // The answer being built to the peer's current turn.
  std::vector<FingerprintPart> fingerprints_in_;
  std::size_t range_bytes_in_ = 0;
  std::vector<Part> ranges_out_;
  std::vector<Digest> wants_out_;
  std::vector<std::size_t> entries_out_;
  std::vector<bool> sent_;
  bool peer_asks_ = false;
  std::size_t ranges_in_ = 0;
  std::size_t wants_in_ = 0;
};

}  // namespace platform::docs::sync
