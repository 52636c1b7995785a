// A running server's parts and their stop: one stop thread per server
// ("velid-server-reaper") takes exactly one stop job, runs the stop sequence
// on the server's runtime and releases the parts. `Shutdown` stops in order
// without a time bound; `Dropped` (the server value was dropped) bounds the
// stop at 10 s (unless its builder set another bound) plus 2 s after aborting
// its graceful steps.
//
//   auto reaper = Reaper::start();                        // inside the runtime
//   std::move(*reaper).submit(std::move(parts), StopMode::Shutdown, std::move(reply));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "velid/error/error.h"
#include "velid/rpc/baseline/identity_handle.h"
#include "velid/rpc/exposure.h"
#include "velid/rpc/node.h"
#include "velid/rpc/publication.h"
#include "velid/rpc/server/server.h"
#include "velid/rpc/server_channel.h"
#include "velid/rpc/surface.h"

namespace velid::rpc::runtime {

// Every running piece of one server; moved whole, never shared.
struct ServerParts {
  std::shared_ptr<node::Node> node;
  server::ServerHandle handle;
  server::Dispatcher dispatcher;
  std::shared_ptr<foreign::CallTable> calls;
  std::optional<platform::runtime::JoinHandle<void>> listener;
  std::shared_ptr<server_channel::ServerChannel> channel;
  std::shared_ptr<publication::ServerPublication> publication;
  std::shared_ptr<surface::SurfaceControl> surface;
  std::unique_ptr<exposure::Advertiser> advertiser;  // the exposure's, with its lease state
  std::shared_ptr<baseline::NodeIdentityHandle> identity;
  auth::AttributeStore attributes;
  std::vector<baseline::AdvertisedService> advertised;  // what the identity lists in "velid.services"
};

}  // namespace velid::rpc::runtime

namespace velid::rpc::server_owner {

using runtime::ServerParts;

enum class StopMode : std::uint8_t { Dropped = 0, Shutdown = 1 };
std::string_view debug_text(StopMode mode);

inline constexpr std::chrono::seconds kDroppedBound{10};
inline constexpr std::chrono::seconds kAbortedBound{2};
inline constexpr std::chrono::seconds kSettleBound{2};
inline constexpr std::chrono::seconds kFlushBound{1};

using Reply = platform::runtime::oneshot::Sender<std::monostate>;

struct StopJob {
  ServerParts parts;
  StopMode mode = StopMode::Shutdown;
  std::optional<Reply> reply;
};

class Reaper {
 public:
  // Outside a runtime: InvalidArgument; a thread that cannot start: Connection.
  // `dropped_bound` bounds a dropped server's graceful stop (tests shorten it).
  static std::expected<Reaper, error::Error> start(std::chrono::milliseconds dropped_bound = kDroppedBound);
  Reaper(Reaper&&) noexcept = default;
  Reaper& operator=(Reaper&&) noexcept = default;
  ~Reaper();

  // Hands the one job to the stop thread without waiting; when it cannot,
  // logs and releases the job here.
  void submit(ServerParts parts, StopMode mode, std::optional<Reply> reply) &&;

  struct Channel;

 private:
  explicit Reaper(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  std::shared_ptr<Channel> ch_;
};

// Runs one stop job on the runtime from the stop thread.
void reap(const platform::runtime::Handle& runtime, StopJob job,
          std::chrono::milliseconds dropped_bound = kDroppedBound);

// The longest remaining linger of the live connections: four round trips,
// at least 100 ms and at most 2 s, less the time each has been idle.
std::chrono::microseconds linger_for(const std::vector<velid_transport_core::reactor::LiveConnectionInfo>& live);

// The stop sequence of one mode.
platform::runtime::Task<void> stop(ServerParts& parts, StopMode mode);
platform::runtime::Task<void> retract(ServerParts& parts);
platform::runtime::Task<void> stop_listeners(ServerParts& parts);
platform::runtime::Task<void> stop_transport(ServerParts& parts);
platform::runtime::Task<void> close_accepted(ServerParts& parts);

}  // namespace velid::rpc::server_owner
