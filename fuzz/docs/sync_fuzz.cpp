// A sync peer that sends arbitrary bytes. The input is read as that peer's
// stream: frames are cut by their length, decoded strictly, and every frame
// of a turn goes to a session over a small replica, whose answers are carried
// back through the wire form. Nothing may crash or grow past the frame and
// session limits; whatever the decoder accepts encodes back to the same
// bytes, and every answer the session gives decodes again as sent.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "platform/docs/sync/protocol.h"
#include "platform/docs/sync/reconcile.h"
#include "platform/docs/sync/testing/pair.h"

using namespace platform::docs;
namespace replicas = platform::docs::sync::testing;
using namespace platform::docs::sync;
using platform::crypto::Bytes;
using platform::crypto::ByteView;

namespace {

Bytes filled(std::uint8_t b) { return Bytes(32, b); }

// The replica the peer talks to: a fixed namespace and author, so seeds may
// name them, and a few entries (one deleted) on either side of a split.
replicas::Replica replica() {
  static const NamespaceSecret secret = *NamespaceSecret::from_bytes(filled(0x51));
  static const Author author = *Author::from_seed(filled(0x52));
  replicas::Replica r = replicas::Replica::open(Capability::write(secret), 0xa1);
  if (!r.store->import_author(author)) std::abort();
  std::vector<KeyValue> items;
  for (int i = 0; i < 24; ++i) {
    const std::string key = "k" + std::to_string(i);
    const std::string value = "value " + std::to_string(i);
    items.push_back({Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end())});
  }
  if (!r.doc->set_durable_batch(author.id(), items)) std::abort();
  if (!r.doc->del(author.id(), platform::crypto::as_bytes("k2"))) std::abort();
  return r;
}

// The session's own answer must survive the wire unchanged.
void check_answer(const std::vector<Part>& parts) {
  for (PartsFrame& f : split_turn(parts)) {
    const Bytes wire = encode_frame(f);
    auto len = frame_length(ByteView(wire).first(4));
    if (!len || *len != wire.size() - 4) std::abort();
    auto back = decode_frame_body(ByteView(wire).subspan(4));
    if (!back || !std::holds_alternative<PartsFrame>(*back) || std::get<PartsFrame>(*back) != f) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  replicas::Replica r = replica();
  PeerId peer;
  peer.bytes.fill(0xb2);
  auto session = Reconciler::open(*r.doc, peer);
  if (!session) std::abort();
  ByteView in(data, size);
  while (in.size() >= 4) {
    auto len = frame_length(in.first(4));
    if (!len) break;  // the peer is cut off before anything is buffered
    if (*len > kMaxFrame) std::abort();
    if (in.size() - 4 < *len) break;
    const ByteView body = in.subspan(4, *len);
    in = in.subspan(4 + *len);
    auto frame = decode_frame_body(body);
    if (!frame) break;
    const Bytes again = encode_frame(*frame);
    if (again.size() != 4 + body.size() || !std::equal(body.begin(), body.end(), again.begin() + 4)) std::abort();
    auto* parts = std::get_if<PartsFrame>(&*frame);
    if (!parts) continue;  // open and abort frames end or begin a session elsewhere
    const bool last = parts->last;
    if (!session->receive(std::move(parts->parts))) break;
    if (!last) continue;
    auto reply = session->end_of_turn();
    if (!reply || !*reply) break;
    check_answer(**reply);
  }
  const SessionStats& stats = session->stats();
  if (stats.entries_sent > session->snapshot().size()) std::abort();
  return 0;
}
