// The providing side of the blob protocol: answers each request stream of a
// connection from the store (protocol.h), reporting what it does on an
// optional event channel and, where its owner wants to decide, asking it
// first.
//
//   auto [tx, rx] = runtime::mpsc::channel<ProviderEvent>(kProviderEventCapacity);
//   EventMask mask;
//   mask.push = RequestMode::ask;                  // the owner permits each push
//   router.accept(std::string(kBlobsAlpn), std::make_shared<Provider>(store, tx, mask));
//   ...
//   auto ev = co_await rx.recv();
//   if (ev->waits()) ev->answer(may_push(*ev->peer) ? Permission::permitted : Permission::refused);
//
// A request that is not valid resets its stream with kBadRequest; a blob the
// store does not hold complete is answered "not here". A question that gets
// no answer (the reply dropped, no channel, or its receiver gone) is a
// refusal: a refused connection is closed with kRefused, a refused request
// or transfer has its stream reset with kRefused. Events wait for room in the
// channel; a notification whose receiver is gone is dropped.
//
// A request reported with its updates carries a stream of its own
// (`ProviderEvent::updates`), ending after the transfer's end:
//   started     each blob as its answer begins (a get-many: one per blob
//               found, `index` its place in the request); a push once it is
//               accepted, with its size when this store knows it already;
//               an observe has its end only
//   progress    after each batch has gone out (a push: has been stored),
//               `end_offset` the content bytes of that blob so far
//   completed / aborted   the transfer's figures (`TransferStats`)
// Start and end wait for room, so an owner that keeps the stream must read
// it; a progress update finding the stream full is left out, since the next
// one or the end says more.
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
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"

namespace platform::blobs::transfer {

inline constexpr std::size_t kProviderEventCapacity = 64;
// The stream reset code for a request that is not valid (a pushed blob that
// does not prove out included).
inline constexpr std::uint32_t kBadRequest = 1;
// The stream reset code when the store fails while serving.
inline constexpr std::uint32_t kStoreFailed = 2;
// The connection close and stream reset code of a refusal by the owner, or
// of a kind of request this provider does not take.
inline constexpr std::uint32_t kRefused = 3;

enum class Permission { permitted, refused };

// How client connections are reported: not at all, as notifications, or as
// questions the owner answers before the connection is served.
enum class ConnectMode { none, notify, ask };
// How one kind of request is handled: refused outright (disabled); served
// unreported (none); reported when asked (notify); reported with the end of
// its transfer (notify_with_updates); or reported as a question, served only
// when permitted, with the end of its transfer (ask).
enum class RequestMode { disabled, none, notify, notify_with_updates, ask };
// Whether each batch about to be sent is first put to the owner, who may hold
// the answer back to slow the transfer or refuse it to end the transfer.
enum class ThrottleMode { none, ask };

struct EventMask {
  ConnectMode connected = ConnectMode::notify;
  RequestMode get = RequestMode::notify_with_updates;
  RequestMode get_many = RequestMode::notify_with_updates;
  RequestMode push = RequestMode::disabled;
  RequestMode observe = RequestMode::disabled;
  ThrottleMode throttle = ThrottleMode::none;
};

inline constexpr std::size_t kTransferUpdateCapacity = 64;

// What one transfer moved. Payload is content: for a get the blob bytes
// sent, for a push those received and stored here.
struct TransferStats {
  std::uint64_t payload_bytes_sent = 0;
  std::uint64_t other_bytes_sent = 0;    // found bytes, sizes and tree nodes, before compression
  std::chrono::nanoseconds duration{0};  // from the request's acceptance to its end, on the runtime's clock
};

struct TransferUpdate {
  enum class Kind { started, progress, completed, aborted };
  Kind kind = Kind::started;
  std::uint64_t index = 0;            // started, progress: the blob's place in the request
  Hash hash{};                        // started, progress
  std::optional<std::uint64_t> size;  // started: the blob's size, when known
  std::uint64_t end_offset = 0;       // progress: content bytes of this blob sent (a push: stored)
  TransferStats stats;                // completed, aborted
};

using TransferUpdates = runtime::mpsc::Receiver<TransferUpdate>;

// The sending end of a request's updates; does nothing when there is no stream.
class TransferReporter {
 public:
  TransferReporter() = default;
  explicit TransferReporter(runtime::mpsc::Sender<TransferUpdate> tx) : tx_(std::move(tx)) {}
  runtime::Task<void> started(std::uint64_t index, Hash hash, std::optional<std::uint64_t> size) const;
  void progress(std::uint64_t index, const Hash& hash, std::uint64_t end_offset) const;
  runtime::Task<void> ended(bool ok, TransferStats stats) const;

 private:
  std::optional<runtime::mpsc::Sender<TransferUpdate>> tx_;
};

struct ProviderEvent {
  enum class Kind {
    client_connected,  // peer set
    connection_closed,
    get,       // hashes: the one asked
    get_many,  // hashes: those asked
    push,      // hashes: the one pushed
    observe,   // hashes: the one observed
    throttle,  // batch_bytes: the size of the batch about to be sent
  };
  Kind kind = Kind::client_connected;
  std::uint64_t connection_id = 0;
  std::optional<p2p::EndpointId> peer;  // client_connected, and every question
  std::uint64_t request_id = 0;         // per connection, from 0; throttle queries name their request
  std::vector<Hash> hashes;
  std::uint64_t batch_bytes = 0;
  // A request reported with its updates: the transfer's stream of them.
  std::optional<TransferUpdates> updates;
  // Set when the provider waits for an answer.
  std::optional<runtime::oneshot::Sender<Permission>> reply;

  bool waits() const { return reply.has_value(); }
  // Answers the question, if this event is one; later calls do nothing.
  void answer(Permission permission);
};

using ProviderEventSender = runtime::mpsc::Sender<ProviderEvent>;

// Answers `request` (a get or get-many) from `store` through `write`: content
// is read on the blocking pool in batches of at most `batch` bytes, each
// blob's start and each batch reported to `report`. Yields the bytes sent,
// or the first error.
struct ServeOutcome {
  std::uint64_t payload_bytes = 0;
  std::uint64_t other_bytes = 0;
  std::optional<Error> error;
};
inline constexpr std::size_t kServeBatch = std::size_t{256} << 10;
runtime::Task<ServeOutcome> serve_request(std::shared_ptr<Store> store, Request request, ResponseWriter write,
                                          std::size_t batch = kServeBatch,
                                          std::shared_ptr<const TransferReporter> report = nullptr);
// Writes the verified range response of the whole blob `hash`, with no found
// byte before it: a push's blob. not_found when it is not complete in `store`.
runtime::Task<ServeOutcome> serve_whole(std::shared_ptr<Store> store, Hash hash, ResponseWriter write,
                                        std::size_t batch = kServeBatch);

struct ProviderOptions {
  EventMask mask;
  // How long a peer may take to send a whole request (a push: its kind and
  // hash); a stream whose request is not finished by then is reset with
  // kBadRequest.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(10);
  // A pushed blob claiming more is refused before any of it is stored.
  std::uint64_t max_push_size = std::uint64_t{1} << 40;
  // How often an observed blob's state is looked at for a change.
  std::chrono::nanoseconds observe_interval = std::chrono::milliseconds(200);
};

class Provider final : public p2p::ProtocolHandler {
 public:
  explicit Provider(std::shared_ptr<Store> store, std::optional<ProviderEventSender> events = std::nullopt,
                    ProviderOptions options = {});
  // The zstd lane: every answer through `transform` (zstd_lane.h).
  Provider(std::shared_ptr<Store> store, std::optional<ProviderEventSender> events, ZstdTransform transform,
           ProviderOptions options = {});
  void set_request_timeout(std::chrono::nanoseconds timeout) { options_.request_timeout = timeout; }
  // Serves every request stream of `conn` until it ends.
  runtime::Task<void> accept(p2p::Connection conn) override;

 private:
  std::shared_ptr<Store> store_;
  std::optional<ProviderEventSender> events_;
  std::optional<ZstdTransform> zstd_;
  ProviderOptions options_;
};

}  // namespace platform::blobs::transfer
