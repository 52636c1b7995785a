// The providing side of the blob protocol: answers each request stream of a
// connection from the store (protocol.h), reporting what it does on an
// optional event channel.
//
//   auto [tx, rx] = runtime::mpsc::channel<ProviderEvent>(kProviderEventCapacity);
//   router.accept(std::string(kBlobsAlpn), std::make_shared<Provider>(store, tx));
//
// A request that is not valid resets its stream with kBadRequest; a blob the
// store does not hold complete is answered "not here". Events wait for room
// in the channel; a channel whose receiver is gone is ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/blobs/store.h"
#include "platform/blobs/transfer/protocol.h"
#include "platform/blobs/transfer/zstd_lane.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"

namespace platform::blobs::transfer {

inline constexpr std::size_t kProviderEventCapacity = 64;
// The stream reset code for a request that is not valid.
inline constexpr std::uint32_t kBadRequest = 1;
// The stream reset code when the store fails while serving.
inline constexpr std::uint32_t kStoreFailed = 2;

struct ProviderEvent {
  enum class Kind {
    client_connected,  // peer set
    connection_closed,
    get,                 // hashes: the one asked
    get_many,            // hashes: those asked
    transfer_completed,  // payload_bytes_sent: content bytes of every blob answered
    transfer_aborted,    // payload_bytes_sent: content bytes sent before the end
  };
  Kind kind = Kind::client_connected;
  std::uint64_t connection_id = 0;
  std::optional<p2p::EndpointId> peer;
  std::uint64_t request_id = 0;  // per connection, from 0; the transfer events name their request
  std::vector<Hash> hashes;
  std::uint64_t payload_bytes_sent = 0;
};

using ProviderEventSender = runtime::mpsc::Sender<ProviderEvent>;

// Answers `request` from `store` through `write`: content is read on the
// blocking pool in batches of at most `batch` bytes. Yields the payload bytes
// sent, or the first error.
struct ServeOutcome {
  std::uint64_t payload_bytes = 0;
  std::optional<Error> error;
};
runtime::Task<ServeOutcome> serve_request(std::shared_ptr<Store> store, Request request, ResponseWriter write,
                                          std::size_t batch = std::size_t{256} << 10);

class Provider final : public p2p::ProtocolHandler {
 public:
  explicit Provider(std::shared_ptr<Store> store, std::optional<ProviderEventSender> events = std::nullopt);
  // The zstd lane: every answer through `transform` (zstd_lane.h).
  Provider(std::shared_ptr<Store> store, std::optional<ProviderEventSender> events, ZstdTransform transform);
  // How long a peer may take to send a whole request (10 s unless set); a
  // stream whose request is not finished by then is reset with kBadRequest.
  void set_request_timeout(std::chrono::nanoseconds timeout) { request_timeout_ = timeout; }
  // Serves every request stream of `conn` until it ends.
  runtime::Task<void> accept(p2p::Connection conn) override;

 private:
  std::shared_ptr<Store> store_;
  std::optional<ProviderEventSender> events_;
  std::optional<ZstdTransform> zstd_;
  std::chrono::nanoseconds request_timeout_ = std::chrono::seconds(10);
};

}  // namespace platform::blobs::transfer
