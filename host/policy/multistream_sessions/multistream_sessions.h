// The connected sessions whose wire carries several streams, and the custody
// of the extra streams once the last of them has left.
//
// When the last capable session departs, every extra stream is stopped at
// once. Streams that will not stop are handed to one custodian thread
// ("tavric-extra-stream-custody") that tries again every 250 ms until they are
// gone or a capable session is connected again; then it lets them run.
//
//   multistream_sessions::Custody custody(std::make_shared<ManagerStreams>(manager));
//   custody.note_capable(session);             // the wire adopted multistream
//   std::size_t stopped = custody.departed(session);
//
// One lock (the custody lock) guards the set and the custodian's
// registration; it is taken before, and held across, the stream manager's
// stop and count, which never take it, so it always comes first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "host/policy/stream_mgr/stream_mgr.h"

namespace tavric_host::multistream_sessions {

// What the custody needs of the stream manager.
class ExtraStreams {
 public:
  virtual ~ExtraStreams() = default;
  // Closes every extra stream, whoever owns it.
  virtual stream_mgr::StopOutcome stop_extra_streams_authoritative() = 0;
  // Registered streams other than the primary, in any state.
  virtual std::size_t extra_stream_count() = 0;
};

// The reference mode's stream manager as the custody's extra streams.
class ManagerStreams final : public ExtraStreams {
 public:
  explicit ManagerStreams(std::shared_ptr<stream_mgr::StreamManager> manager) : manager_(std::move(manager)) {}
  stream_mgr::StopOutcome stop_extra_streams_authoritative() override {
    return manager_->stop_extra_streams_authoritative();
  }
  std::size_t extra_stream_count() override { return stream_mgr::extra_stream_count(); }

 private:
  std::shared_ptr<stream_mgr::StreamManager> manager_;
};

struct CustodyOptions {
  // The custodian's pause between attempts.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  // Starts `body` on a detached thread named `name`; false when the thread
  // could not be started.
  std::function<bool(std::string_view name, std::function<void()> body)> start_thread = start_detached;

  static bool start_detached(std::string_view name, std::function<void()> body);
};

inline constexpr std::chrono::milliseconds kCustodyInterval{250};
inline constexpr std::string_view kCustodianName = "tavric-extra-stream-custody";

class Custody {
 public:
  explicit Custody(std::shared_ptr<ExtraStreams> streams, CustodyOptions options = {});
  Custody(const Custody&) = delete;
  Custody& operator=(const Custody&) = delete;

  // Records the session as capable; true when it was not before. A running
  // custodian notices it at its next wake-up.
  bool note_capable(std::uint64_t session);
  // Records the session's departure; the number of extra streams stopped now
  // (0 unless it was the last capable session and something was stopped).
  std::size_t departed(std::uint64_t session);
  // The generation of the running custodian, if one runs.
  std::optional<std::uint64_t> custodian() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavric_host::multistream_sessions
