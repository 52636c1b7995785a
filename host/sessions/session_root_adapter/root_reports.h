// Where a session root reports its session's end: the actor's lifecycle
// handle and the transport notification sink, each in a slot that the first
// report empties, so the actor hears of a session's end once.
//
//   reports->report_end(SessionRootEndReason::MediaEnded);   // first wins
//   reports->report_end(SessionRootEndReason::SupervisorLost);  // nothing
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "host-control/handles/lifecycle.h"
#include "host-control/handles/sinks.h"
#include "host-control/values/model/session/session.h"

namespace tavric_host::session_root_adapter {

namespace handles = tavric_host_control::handles;
using tavric_host_control::model::session::SessionRootEndReason;

// The session's transport-ended notice to the actor.
class TransportEndNotice {
 public:
  virtual ~TransportEndNotice() = default;
  virtual void transport_ended() = 0;
};

// The notice through the actor's transport notification sink.
class SinkTransportEndNotice final : public TransportEndNotice {
 public:
  explicit SinkTransportEndNotice(std::shared_ptr<handles::TransportNotificationSink> sink) : sink_(std::move(sink)) {}
  void transport_ended() override {
    if (sink_) (void)sink_->transport_ended();
  }

 private:
  std::shared_ptr<handles::TransportNotificationSink> sink_;
};

// The lifecycle slot and the transport slot of one root.
class RootReports {
 public:
  RootReports() = default;
  RootReports(std::optional<handles::SessionLifecycleHandle> lifecycle, std::unique_ptr<TransportEndNotice> transport)
      : lifecycle_(std::move(lifecycle)), transport_(std::move(transport)) {}
  // The slots of a registration: each filled when the actor gave it.
  static std::shared_ptr<RootReports> of(const std::shared_ptr<handles::SessionLifecycleHandle>& lifecycle,
                                         std::shared_ptr<handles::TransportNotificationSink> transport);

  // Ends the session with the root's reason; later calls do nothing.
  void report_end(SessionRootEndReason reason);
  // Takes the transport notice out and sends it; later calls do nothing.
  void transport_ended();

 private:
  std::mutex lifecycle_mutex_;
  std::optional<handles::SessionLifecycleHandle> lifecycle_;
  std::mutex transport_mutex_;
  std::unique_ptr<TransportEndNotice> transport_;
};

}  // namespace tavric_host::session_root_adapter
