// Observing a blob on a provider: the requester sends an observe request
// (protocol.h) and reads the blob's state there, once at once and again each
// time it changes, until it is complete; then the provider finishes the
// stream. Each update is 17 bytes:
//
//   u8 state    0 unknown there, 1 partly there, 2 complete
//   u64 size    the blob's size, UINT64_MAX while unknown
//   u64 local   the bytes of it verified there
//
//   auto watch = co_await BlobObserver::open(conn, hash);
//   while (true) {
//     auto update = co_await watch->next();          // none once it ended
//     ...
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/blobs/store.h"
#include "platform/blobs/transfer/fetch.h"
#include "platform/blobs/transfer/provider.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/task.h"

namespace platform::blobs::transfer {

inline constexpr std::size_t kObserveUpdateLen = 17;

struct ObservedState {
  enum class State : std::uint8_t { unknown = 0, partial = 1, complete = 2 };
  State state = State::unknown;
  std::optional<std::uint64_t> size;
  std::uint64_t local_bytes = 0;

  friend bool operator==(const ObservedState&, const ObservedState&) = default;
};

crypto::Bytes encode_observed(const ObservedState& state);
// Exactly kObserveUpdateLen bytes of a known state; anything else is corrupt.
Result<ObservedState> parse_observed(crypto::ByteView bytes);

class BlobObserver {
 public:
  // Sends the observe request for `hash` over `conn`.
  static runtime::Task<Result<BlobObserver>> open(p2p::Connection conn, Hash hash);
  // The next update; none once the provider ended the stream (after
  // complete). A refused request or a broken stream is a network error.
  runtime::Task<Result<std::optional<ObservedState>>> next();
  // Stops observing.
  void stop();

 private:
  explicit BlobObserver(p2p::BiStream stream);
  p2p::BiStream stream_;
  std::shared_ptr<ResponseReader> reader_;
};

// The provider's side: answers on `send` with the state of `hash` in `store`,
// looked at every `interval`, until it is complete or the requester stops.
// The payload is always 0.
runtime::Task<ServeOutcome> serve_observe(std::shared_ptr<Store> store, Hash hash, p2p::SendStream send,
                                          std::chrono::nanoseconds interval);

}  // namespace platform::blobs::transfer
