// Test support: two replicas of one namespace in memory, and a sync between
// them carried through the wire form (every turn encoded into frames and
// decoded again), counting the bytes each way.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/docs/store.h"
#include "platform/docs/sync/protocol.h"
#include "platform/docs/sync/reconcile.h"
#include "platform/docs/testing/scripted_clock.h"

namespace platform::docs::sync::testing {

struct Traffic {
  std::size_t bytes_a_to_b = 0;
  std::size_t bytes_b_to_a = 0;
  std::size_t turns = 0;
  SessionStats a, b;
};

// One replica: an in-memory store with a scripted clock, holding the namespace.
struct Replica {
  std::shared_ptr<docs::testing::ScriptedClock> clock;
  std::unique_ptr<Store> store;
  std::optional<Doc> doc;
  PeerId peer;

  // In memory, or persistent in `dir`.
  static Replica open(const Capability& capability, std::uint8_t peer_byte, std::uint64_t clock_start = 1'000'000,
                      std::optional<std::filesystem::path> dir = std::nullopt) {
    Replica r;
    r.clock = std::make_shared<docs::testing::ScriptedClock>(clock_start);
    r.store = std::move(*Store::open({.dir = std::move(dir), .clock = r.clock}));
    r.doc.emplace(*r.store->import_namespace(capability));
    r.peer.bytes.fill(peer_byte);
    return r;
  }
  std::vector<Entry> all() { return *doc->query_prefix({}, {.limit = std::nullopt, .include_empty = true}); }
};

// Carries one turn from `from` to `to` as frames; answers the bytes.
inline Result<std::size_t> carry(const std::vector<Part>& turn, Reconciler& to) {
  std::size_t bytes = 0;
  for (PartsFrame& f : split_turn(turn)) {
    const crypto::Bytes wire = encode_frame(f);
    bytes += wire.size();
    auto len = frame_length(crypto::ByteView(wire).first(4));
    if (!len) return std::unexpected(len.error());
    auto back = decode_frame_body(crypto::ByteView(wire).subspan(4));
    if (!back) return std::unexpected(back.error());
    if (auto r = to.receive(std::get<PartsFrame>(std::move(*back)).parts); !r) return std::unexpected(r.error());
  }
  return bytes;
}

// `a` dials `b`, and the two take turns until one has nothing to answer.
inline Result<Traffic> sync_pair(Replica& a, Replica& b, SessionLimits limits = {}) {
  auto ra = Reconciler::open(*a.doc, b.peer, limits);
  if (!ra) return std::unexpected(ra.error());
  auto rb = Reconciler::open(*b.doc, a.peer, limits);
  if (!rb) return std::unexpected(rb.error());
  Traffic t;
  t.bytes_a_to_b = encode_frame(OpenFrame{kProtocolVersion, a.doc->id()}).size();
  std::vector<Part> turn = ra->first_turn();
  bool a_sends = true;
  for (;;) {
    Reconciler& to = a_sends ? *rb : *ra;
    auto bytes = carry(turn, to);
    if (!bytes) return std::unexpected(bytes.error());
    (a_sends ? t.bytes_a_to_b : t.bytes_b_to_a) += *bytes;
    ++t.turns;
    auto reply = to.end_of_turn();
    if (!reply) return std::unexpected(reply.error());
    if (!*reply) break;
    turn = std::move(**reply);
    a_sends = !a_sends;
  }
  t.a = ra->stats();
  t.b = rb->stats();
  return t;
}

}  // namespace platform::docs::sync::testing
