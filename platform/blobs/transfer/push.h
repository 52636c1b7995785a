// Pushing a blob: the sender writes a push request (protocol.h) followed by
// the verified range response of the whole blob; the receiving provider
// checks every group against the hash as it arrives, stores only what is
// proven, and answers one byte, 1, once the blob is complete there. A push
// that does not prove out (another blob's bytes, a cut, a size past the
// receiver's limit) has its stream reset with kBadRequest; a refused one
// with kRefused. Pushes travel plain on either lane.
//
//   auto pushed = co_await push_blob(conn, store, hash);   // ok: complete over there
#pragma once

#include <cstdint>
#include <memory>

#include "platform/blobs/store.h"
#include "platform/blobs/transfer/provider.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/task.h"

namespace platform::blobs::transfer {

// Pushes `hash`, complete in `store`, over `conn`. Yields the payload bytes
// sent (fewer when the provider held the blob already and stopped reading)
// once the provider says the blob is complete there; not_found when it
// is not complete here, network when the provider refuses it or the stream
// fails.
runtime::Task<Result<std::uint64_t>> push_blob(p2p::Connection conn, std::shared_ptr<Store> store, Hash hash);

// The provider's side: reads the pushed blob `hash` from `stream` (`rest`
// holds what came after the request) into `store`, from where the blob's
// verified prefix here ends, and answers. A blob complete here already is
// answered at once and the rest left unread. The payload is the bytes stored.
// Its start and each store write go to `report`.
runtime::Task<ServeOutcome> serve_push(std::shared_ptr<Store> store, Hash hash, crypto::Bytes rest,
                                       p2p::BiStream stream, std::uint64_t max_size,
                                       std::shared_ptr<const TransferReporter> report = nullptr);

}  // namespace platform::blobs::transfer
