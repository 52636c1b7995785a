// A reference session's halves on one carrier: its control task (the
// reference authority's control loop with the push writer, under the
// liveness lease) and its media body. What this session's start decided
// (its input, shutdown handle, subscription channels, supervised flag and
// remote binding) is put in here; `host_parts` adds what every session's
// authority shares (the session registry, the stream ports, the windows).
//
//   auto body = std::make_shared<CarrierSessionBody<WebWtCarrier>>(carrier, CarrierSessionParts{...});
//   MediaSessionStart start{.body = body, .shutdown = shutdown, ...};
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "host/media/carrier/media_carrier.h"
#include "host/sessions/media_session/media_session_start.h"
#include "host/viewer_control/control/control_task.h"
#include "host/viewer_control/control/reference_control/reference_branches.h"
#include "host/viewer_control/control/reference_control/reference_control.h"
#include "host/viewer_control/control/reference_control/reference_control_task.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

namespace tavric_host::media_session {

struct CarrierSessionParts {
  // Puts the host-wide parts into each session's authority parts.
  std::function<void(control::authority::ReferenceControlParts&)> host_parts =
      [](control::authority::ReferenceControlParts&) {};
  platform::runtime::watch::Receiver<control::LadderState> ladder;
  // The session's feedback book, which the viewer's receipts and reports on
  // the control stream reach (its lanes read them); none: not read.
  std::shared_ptr<feedback::SessionFeedback> feedback;
  // What reads the viewer's unreliable messages (its datagrams, or its
  // "feedback" data channel, where the data-channel page sends its receipts,
  // link reports and key-frame requests); none: they are not read.
  std::shared_ptr<control::UnreliableSink> unreliable;
  // Non-zero while the session captures the viewer's microphone: the
  // generation its microphone datagrams are handed to `unreliable` under;
  // none: they are not.
  std::shared_ptr<std::atomic<std::uint64_t>> mic_generation;
  // The control loop's handlers, given the session's admitted input sink
  // (none: a session without input); none: the viewer's input goes to the
  // sink and nothing else is handled.
  std::function<std::shared_ptr<control::MessageHandlers>(std::shared_ptr<control::InputSink>)> handlers;
  // Adds the session's own receivers of the host's desktop watches (the
  // pointer's shape, the clipboard, the text focus) to what its push writer
  // serves; none: it serves none of them.
  std::function<void(control::authority::ReferencePushSources&)> desktop;
  // The media the body runs once its zero-copy check passed; none: the
  // session has no media of its own and runs until its carrier closes.
  std::function<platform::runtime::Task<Result>(MediaBodyStart)> media;
  // Told once the control task has ended, however it ended (its control
  // lane never opened, or the task dropped, included): what waits on the
  // viewer's hello and capabilities stops waiting then; none: not told.
  std::function<void()> control_ended;
};

template <carrier::MediaCarrier C>
class CarrierSessionBody final : public ReferenceSessionBody {
 public:
  CarrierSessionBody(C carrier, CarrierSessionParts parts)
      : carrier_(std::make_shared<C>(std::move(carrier))), parts_(std::move(parts)) {}
  // A carrier that is shared by its handles (the WebRTC one).
  CarrierSessionBody(std::shared_ptr<C> carrier, CarrierSessionParts parts)
      : carrier_(std::move(carrier)), parts_(std::move(parts)) {}

  std::shared_ptr<session_supervisor::SupervisedCarrier> carrier() override {
    return std::make_shared<Supervised>(carrier_);
  }

  platform::runtime::JoinHandle<Result> spawn_control(ControlTaskStart start) override {
    control::authority::ReferenceControlParts parts{.desired_subs = std::move(start.desired_subs),
                                                    .applied_gen = std::move(start.applied_gen)};
    parts_.host_parts(parts);
    if (start.authorization) parts.remote = start.authorization->remote_binding();
    parts.input = std::move(start.input);
    parts.shutdown = start.shutdown;
    parts.supervised = start.supervised;
    return platform::runtime::spawn(run_control(carrier_, std::move(parts), parts_.ladder, parts_.feedback,
                                                parts_.unreliable, parts_.mic_generation, parts_.handlers,
                                                parts_.desktop, parts_.control_ended));
  }

  platform::runtime::Task<Result> media(MediaBodyStart start) override {
    if (parts_.media) return parts_.media(std::move(start));
    return until_closed(carrier_);
  }

 private:
  class Supervised final : public session_supervisor::SupervisedCarrier {
   public:
    explicit Supervised(std::shared_ptr<C> carrier) : carrier_(std::move(carrier)) {}
    void close() override { carrier_->close(); }
    platform::runtime::Task<void> peer_closed() override { return carrier_->closed(); }

   private:
    std::shared_ptr<C> carrier_;
  };

  // The carrier is held by the task, which reads through it for its life.
  static platform::runtime::Task<Result> run_control(
      std::shared_ptr<C> carrier, control::authority::ReferenceControlParts parts,
      platform::runtime::watch::Receiver<control::LadderState> ladder,
      std::shared_ptr<feedback::SessionFeedback> feedback, std::shared_ptr<control::UnreliableSink> unreliable,
      std::shared_ptr<std::atomic<std::uint64_t>> mic_generation, decltype(CarrierSessionParts::handlers) handlers,
      decltype(CarrierSessionParts::desktop) desktop, decltype(CarrierSessionParts::control_ended) control_ended) {
    const ControlEnded ended(std::move(control_ended));
    control::ControlTaskInputs inputs;
    inputs.feedback = std::move(feedback);
    inputs.unreliable = std::move(unreliable);
    if (mic_generation) inputs.mic_generation = std::move(mic_generation);
    inputs.has_input_sink = parts.input != nullptr;
    auto running = control::authority::run_reference_control(
        *carrier, std::move(parts), std::move(inputs),
        [ladder, handlers = std::move(handlers),
         desktop = std::move(desktop)](control::authority::ReferenceControlStart<C>& start) {
          control::authority::ReferencePushSources sources{.ladder = ladder};
          if (handlers) sources.handlers = handlers(start.wiring.input);
          if (desktop) desktop(sources);
          return control::authority::reference_branches(start, std::move(sources));
        });
    co_return co_await std::move(running);
  }

  // Tells the control task's end as the task's frame goes.
  class ControlEnded {
   public:
    explicit ControlEnded(std::function<void()> tell) : tell_(std::move(tell)) {}
    ControlEnded(const ControlEnded&) = delete;
    ControlEnded& operator=(const ControlEnded&) = delete;
    ~ControlEnded() {
      if (tell_) tell_();
    }

   private:
    std::function<void()> tell_;
  };

  static platform::runtime::Task<Result> until_closed(std::shared_ptr<C> carrier) {
    auto closed = carrier->closed();
    co_await std::move(closed);
    co_return Result{};
  }

  std::shared_ptr<C> carrier_;
  CarrierSessionParts parts_;
};

}  // namespace tavric_host::media_session
