// The shell's "stop the extra screens" and its list of them, for either
// host-control mode. The reference mode forwards to the stream manager; the
// actor mode asks the host-control actor through the capability the actor
// composition installs, and reports every extra stream it could not close by
// label (`actor_stop`). Before the capability is installed the actor mode
// stops nothing and says so: `ok` is false, never a success it did not earn.
//
//   HostStop stop({.actor_mode = true, .reference = manager_stop});
//   stop.install(capability);                 // by the actor composition, once
//   auto outcome = stop.stop_extra_streams();  // "host Stop ok=... stopped=... remaining=..."
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavric_host::host_stop {

struct StopOutcome {
  std::vector<std::string> remaining;
  std::uint64_t stopped = 0;
  bool ok = true;
  friend bool operator==(const StopOutcome&, const StopOutcome&) = default;
};

enum class StreamState : std::uint8_t { Starting, Running, Paused, NotResponding, Stopping };
enum class PauseReason : std::uint8_t { CapturePaused, Minimized, NotVisible, SecureDesktop };

// One row of the actor's workspace projection; stream 0 is the primary.
struct StreamRow {
  std::uint32_t stream_id = 0;
  std::string label;
  StreamState state = StreamState::Running;
  PauseReason reason = PauseReason::CapturePaused;
};

// What the actor answered a host stop: the count it stopped and the ids it left open.
struct ActorStopReply {
  std::uint64_t stopped = 0;
  std::vector<std::uint32_t> remaining;
};

// The actor as the capability reaches it. `request_stop` is none when the
// ingress is closed, the intent channel is closed, no reply ticket is left,
// or the reply is missing or of another kind.
class ActorStopPort {
 public:
  virtual ~ActorStopPort() = default;
  virtual std::vector<StreamRow> rows() const = 0;
  virtual std::optional<ActorStopReply> request_stop() = 0;
};

// The outcome from the rows before and after and the actor's reply: each
// remaining id but 0 by its label (after, else before, else "stream <id>").
StopOutcome actor_stop(const std::vector<StreamRow>& before, std::uint64_t stopped,
                       const std::vector<std::uint32_t>& remaining, const std::vector<StreamRow>& after);

// "Left (starting)", "Right (paused: minimized)", ...; the primary is left out.
std::vector<std::string> actor_labels(const std::vector<StreamRow>& rows);

struct ReferenceStop {
  std::function<StopOutcome()> stop_extra_streams;
  std::function<std::vector<std::string>()> extra_stream_labels;
};

struct HostStopOptions {
  bool actor_mode = false;
  ReferenceStop reference;
};

class HostStop {
 public:
  explicit HostStop(HostStopOptions options) : options_(std::move(options)) {}

  // Installed once; false (and dropped) when one already is.
  bool install(std::shared_ptr<ActorStopPort> capability);
  StopOutcome stop_extra_streams();
  std::vector<std::string> extra_stream_labels();

 private:
  std::shared_ptr<ActorStopPort> capability() const;

  HostStopOptions options_;
  mutable std::mutex mutex_;
  std::shared_ptr<ActorStopPort> capability_;
};

}  // namespace tavric_host::host_stop
