// A session root under test: its inputs with a real lifecycle handle (the
// actor's terminal cell reads what was reported), a counting transport
// notice, an in-memory carrier, and scripted children whose endings the test
// decides. Run on a virtual-time runtime.
//
//   RootRig rig;
//   rig.runtime.block_on([](RootRig& r) -> rt::Task<void> {
//     auto root = r.start();                   // run_root spawned
//     co_await r.attach();                     // the scripted transport
//     r.carrier.peer_close();
//     co_await root;
//   }(rig));
//   EXPECT_EQ(rig.causes(), ...);
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host-control/handles/fences.h"
#include "host-control/handles/terminal_cell.h"
#include "host-control/handles/wake.h"
#include "host/media/carrier/testing/memory_carrier.h"
#include "host/sessions/session_root_adapter/root_task.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::session_root_adapter::testing {

namespace ss = stream_supervisor;
namespace session_model = tavric_host_control::model::session;
using lane_pump::audio::AudioEnd;

// A value the test hands to a waiting child once.
template <typename T>
struct Gate {
  std::optional<rt::oneshot::Sender<T>> tx;
  std::optional<rt::oneshot::Receiver<T>> rx;
  Gate() {
    auto [s, r] = rt::oneshot::channel<T>();
    tx.emplace(std::move(s));
    rx.emplace(std::move(r));
  }
  void open(T value) {
    if (tx) (void)std::exchange(tx, std::nullopt)->send(std::move(value));
  }
};

struct CountingNotice final : TransportEndNotice {
  std::shared_ptr<int> count;
  explicit CountingNotice(std::shared_ptr<int> c) : count(std::move(c)) {}
  void transport_ended() override { ++*count; }
};

struct ScriptedAnnouncer final : SessionEndAnnouncer {
  std::optional<std::string> reason;
  std::optional<Announced> outcome;  // nothing: the lane never opens within the bound
  std::vector<std::string> announced;
  std::optional<std::string> close_reason() override { return reason; }
  rt::Task<Announced> announce_session_end_bounded(std::string r, rt::Duration bound) override {
    if (!outcome) {
      co_await rt::sleep(bound);
      co_return Announced::LaneNeverOpened;
    }
    if (*outcome == Announced::Announced) announced.push_back(std::move(r));
    co_return *outcome;
  }
};

// How the scripted children behave; the test opens their gates.
struct ChildScript {
  bool activation_fails = false;
  bool activation_panics = false;
  bool with_audio = true;
  int transports = 1;
  bool media_ignores_stop = false;  // runs on after the children stop
  bool audio_ignores_stop = false;
  bool close_wedges = false;          // the carrier close waits for `close_gate`
  bool monitor_ignores_stop = false;  // the monitor never ends by itself
  bool with_lanes = true;
  std::shared_ptr<ScriptedAnnouncer> announcer;
  // An announcer of the test's own; takes the place of `announcer`.
  std::shared_ptr<SessionEndAnnouncer> own_announcer;
  // Run by the control or the first transport child just before it returns,
  // so the root sees both happenings in the same wake.
  std::function<void()> control_last_act;
  std::function<void()> transport_last_act;
};

template <typename T>
rt::Task<T> gated(rt::oneshot::Receiver<T> rx, std::function<void()> last_act = {}) {
  auto got = co_await rx;
  if (!got) co_await rt::sleep_forever();
  if (last_act) last_act();
  co_return std::move(*got);
}

// A child that ends with the gate's value, or when the children stop fires
// with `on_stop` (unless it ignores the stop).
template <typename T>
rt::Task<T> stoppable(rt::oneshot::Receiver<T> rx, std::shared_ptr<ss::StopSignal> stop, bool ignores_stop, T on_stop) {
  if (ignores_stop) co_return co_await gated(std::move(rx));
  auto won = co_await rt::select_biased(stop->wait(), rx);
  if (won.index() == 0) co_return on_stop;
  auto& got = std::get<1>(won);
  if (!got) co_return on_stop;
  co_return std::move(*got);
}

struct RootRig {
  std::shared_ptr<platform::log::testing::RecordingReceiver> log =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  rt::Runtime runtime = rt::Runtime::virtual_time();
  ids::SessionTaskLease lease{3};
  ids::SessionId session{7};
  std::shared_ptr<handles::RuntimeWake> wake = std::make_shared<handles::RuntimeWake>();
  std::shared_ptr<handles::TerminalCell> cell = std::make_shared<handles::TerminalCell>(wake);
  std::shared_ptr<int> transport_notices = std::make_shared<int>(0);
  std::pair<std::shared_ptr<egress_adapter::ProductionEgress>, egress_adapter::EgressHandle> egress =
      egress_adapter::ProductionEgress::make();
  std::optional<dispatch::SessionTaskRuntime> task;
  std::shared_ptr<ss::StopSignal> roots_stop = ss::StopSignal::create();
  std::optional<rt::oneshot::Sender<RootAttachment>> attachment_tx;
  carrier::testing::MemoryCarrier carrier;
  ChildScript script;

  // Gates of the scripted children and observations.
  Gate<ss::Result> control;
  Gate<ss::Result> media;
  Gate<ss::Result> transport;
  Gate<AudioEnd> audio;
  Gate<MonitorEnd> monitor;
  Gate<std::expected<void, std::string>> activation_gate;
  Gate<int> close_gate;
  std::shared_ptr<ss::StopSignal> seen_children_stop;
  bool activated = false;
  int closes = 0;

  RootRig() { platform::log::testing::replace_global(log, platform::log::Filter(platform::log::Level::info)); }
  ~RootRig() { platform::log::testing::reset_global(); }
  RootRig(const RootRig&) = delete;
  RootRig& operator=(const RootRig&) = delete;

  // The root's inputs; its attachment sender stays with the rig.
  RootInputs inputs() {
    auto supervised = dispatch::SupervisedSessionTask::make();
    task.emplace(std::move(supervised.runtime));
    auto [tx, rx] = rt::oneshot::channel<RootAttachment>();
    attachment_tx.emplace(std::move(tx));
    auto fence = std::make_shared<handles::SessionIngressFence>(session, lease, ids::AuthorizationIncarnation{1},
                                                                ids::AuthorizationRevision{1});
    auto reports = std::make_shared<RootReports>(handles::SessionLifecycleHandle(fence, cell),
                                                 std::make_unique<CountingNotice>(transport_notices));
    return RootInputs{lease,
                      session,
                      std::nullopt,
                      std::move(rx),
                      egress.second.reserve(session, lease).value(),
                      std::nullopt,
                      std::move(supervised.port),
                      roots_stop,
                      std::move(reports)};
  }

  // run_root spawned with activation allowed.
  rt::JoinHandle<void> start() {
    auto in = inputs();
    task->activation.set();
    return runtime.spawn(run_root(std::move(in)));
  }

  RootChildren children(const std::shared_ptr<ss::StopSignal>& stop) {
    RootChildren c;
    for (int i = 0; i < script.transports; ++i) {
      if (i == 0) {
        c.transport.spawn(gated(std::move(*transport.rx), script.transport_last_act));
      } else {
        c.transport.spawn([]() -> rt::Task<ss::Result> { co_return ss::Result{}; }());
      }
    }
    c.control = rt::spawn(gated(std::move(*control.rx), script.control_last_act));
    c.media = stoppable(std::move(*media.rx), stop, script.media_ignores_stop, ss::Result{});
    if (script.with_audio) {
      c.audio.emplace(stoppable(std::move(*audio.rx), stop, script.audio_ignores_stop, AudioEnd::source_closed()));
    }
    if (script.with_lanes)
      c.lanes.emplace(rt::spawn([]() -> rt::Task<bool> {
        co_await rt::sleep_forever();
        co_return true;
      }()));
    if (script.own_announcer) {
      c.announcer = script.own_announcer;
    } else {
      c.announcer = script.announcer;
    }
    return c;
  }

  RootAttachment attachment() {
    RootAttachment a;
    a.close = [this]() -> rt::Task<void> {
      ++closes;
      carrier.close();
      if (script.close_wedges) (void)co_await std::move(*close_gate.rx);
    };
    a.closed = carrier.closed();
    a.monitor = [this](std::shared_ptr<ss::StopSignal> stop) -> rt::Task<MonitorEnd> {
      return stoppable(std::move(*monitor.rx), std::move(stop), script.monitor_ignores_stop, MonitorEnd::Quiet);
    };
    a.activate = [this](egress_adapter::ReservedEgress reserved, std::shared_ptr<ss::StopSignal> stop,
                        std::shared_ptr<control_liveness::Retirement> retirement)
        -> rt::Task<std::expected<RootChildren, std::string>> {
      return activate(std::move(reserved), std::move(stop), std::move(retirement));
    };
    return a;
  }

  rt::Task<std::expected<RootChildren, std::string>> activate(egress_adapter::ReservedEgress reserved,
                                                              std::shared_ptr<ss::StopSignal> stop,
                                                              std::shared_ptr<control_liveness::Retirement>) {
    (void)reserved;
    seen_children_stop = stop;
    if (script.activation_panics) rt::panic("activation broke an invariant");
    if (script.activation_fails) co_return std::unexpected(std::string("admission was not accepted"));
    activated = true;
    co_return children(stop);
  }

  void attach() { (void)std::exchange(attachment_tx, std::nullopt)->send(attachment()); }

  // Every cause the actor was handed, primary first.
  std::vector<session_model::SessionEndCause> causes() {
    std::vector<session_model::SessionEndCause> out;
    for (auto& cause : cell->close_and_drain()) {
      if (auto* ended = std::get_if<session_model::SessionEndCause>(&cause)) out.push_back(*ended);
    }
    return out;
  }

  std::string ending_line() const {
    for (const auto& line : log->lines()) {
      if (line.starts_with("Actor root ending before carrier close")) return line;
    }
    return {};
  }
};

// Lets every runnable task run without moving the virtual clock.
inline rt::Task<void> settle() {
  for (int i = 0; i < 32; ++i) co_await rt::yield_now();
}

inline session_model::SessionEndCause root_cause(SessionRootEndReason reason) {
  return session_model::SessionEndCause::session_root(reason);
}

}  // namespace tavric_host::session_root_adapter::testing
