// Tasks that live longer than one answer: a capture chain (readiness, then
// the worker's life), a scheduled deadline (with its cancel signal) and a
// session root (root and monitor lives, activation and stop signals).
#pragma once

#include <utility>

#include "host-control/ports/dispatch/outcomes.h"
#include "host-control/ports/dispatch/signal.h"
#include "host-control/ports/dispatch/task.h"

namespace tavric_host_control::ports::dispatch {

// ---- chain ---------------------------------------------------------------------

// The runtime's half: readiness is answered once; the worker exit is joined
// separately when the chain's producer ends.
struct ChainTaskRuntime {
  TaskHandle<ChainStartOutcome> readiness;
  ExitHandle worker_exit;

  Joined<ChainStartOutcome> join_readiness() { return readiness.join(); }
  const StopObservation& stop() const noexcept { return readiness.stop(); }
};

struct ChainTaskPort {
  TaskCompleter<ChainStartOutcome> readiness;
  WorkerCompleter worker;
};

struct SupervisedChainTask {
  ChainTaskRuntime runtime;
  ChainTaskPort port;

  static SupervisedChainTask make() {
    auto readiness = EffectTask<ChainStartOutcome>::make();
    auto exit = WorkerExit::make();
    return SupervisedChainTask{ChainTaskRuntime{std::move(readiness.handle), std::move(exit.handle)},
                               ChainTaskPort{std::move(readiness.completer), std::move(exit.completer)}};
  }
};

// ---- deadline --------------------------------------------------------------------

struct DeadlineTaskRuntime {
  TaskHandle<DeadlineOutcome> outcome;
  FlagSender cancel;

  bool poll_ready(const Waker& waker) { return outcome.poll_ready(waker); }
  Joined<DeadlineOutcome> join() { return outcome.join(); }
};

struct DeadlineTaskPort {
  TaskCompleter<DeadlineOutcome> outcome;
  DeadlineCancelSignal cancel;
};

struct SupervisedDeadlineTask {
  DeadlineTaskRuntime runtime;
  DeadlineTaskPort port;

  static SupervisedDeadlineTask make() {
    auto task = EffectTask<DeadlineOutcome>::make();
    auto cancel = WatchedFlagPair::make();
    return SupervisedDeadlineTask{
        DeadlineTaskRuntime{std::move(task.handle), std::move(cancel.sender)},
        DeadlineTaskPort{std::move(task.completer), DeadlineCancelSignal(std::move(cancel.receiver))}};
  }
};

// ---- session root ------------------------------------------------------------------

struct SessionTaskRuntime {
  ExitHandle root_exit;
  ExitHandle monitor_exit;
  FlagSender activation;
  FlagSender stop;
};

// What the session root and its monitor hold.
struct SessionTaskCompleters {
  WorkerCompleter root;
  WorkerCompleter monitor;
  FlagReceiver activation;
  FlagReceiver stop;
};

struct SupervisedSessionTask {
  SessionTaskRuntime runtime;
  SessionTaskCompleters port;

  static SupervisedSessionTask make() {
    auto root = WorkerExit::make();
    auto monitor = WorkerExit::make();
    auto activation = WatchedFlagPair::make();
    auto stop = WatchedFlagPair::make();
    return SupervisedSessionTask{SessionTaskRuntime{std::move(root.handle), std::move(monitor.handle),
                                                    std::move(activation.sender), std::move(stop.sender)},
                                 SessionTaskCompleters{std::move(root.completer), std::move(monitor.completer),
                                                       std::move(activation.receiver), std::move(stop.receiver)}};
  }
};

}  // namespace tavric_host_control::ports::dispatch
