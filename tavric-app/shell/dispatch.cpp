#include "tavric-app/shell/dispatch.h"

#include <mutex>
#include <utility>

#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/runtime.h"
#include "tavric-app/shell/page_args.h"

namespace tavric_app::shell {

namespace {

namespace ps = ::platform::shell;
namespace rt = ::platform::runtime;

// The shell's runtime, made on the first asynchronous command and kept for
// the life of the process (its jobs may still answer while the loop ends).
rt::Runtime& shell_runtime() {
  static rt::Runtime* runtime = new rt::Runtime(rt::Runtime::multi_thread(2));
  return *runtime;
}

rt::Task<void> run_job(ps::Reply reply, PageJob job) {
  rt::JoinResult<Outcome> done = co_await rt::spawn_blocking(std::move(job));
  if (!done) {
    reply.reject(done.error().text());
  } else if (*done) {
    reply.resolve(std::move(**done));
  } else {
    reply.reject(std::move(done->error()));
  }
}

rt::Task<void> run_task(ps::Reply reply, PageTask work) {
  Outcome outcome = co_await work();
  if (outcome) {
    reply.resolve(std::move(*outcome));
  } else {
    reply.reject(std::move(outcome.error()));
  }
}

void answer(ps::Reply& reply, Outcome outcome) {
  if (outcome) {
    reply.resolve(std::move(*outcome));
  } else {
    reply.reject(std::move(outcome.error()));
  }
}

struct ChecksSlot {
  std::mutex mu;
  PermissionChecks checks;
  UpdateCommands updates;
};

ChecksSlot& checks_slot() {
  static ChecksSlot s;
  return s;
}

}  // namespace

bool dispatch_page_command(ps::Invocation& call) {
  for (const SyncCommand& c : sync_commands()) {
    if (c.name != call.name) continue;
    const PageArgs args(call.name, call.args_json, call.bytes.has_value());
    answer(call.reply, c.body(args));
    return true;
  }
  for (const AsyncCommand& c : async_commands()) {
    if (c.name != call.name) continue;
    const PageArgs args(call.name, call.args_json, call.bytes.has_value());
    if (c.prepare_task != nullptr) {
      auto work = c.prepare_task(args);
      if (!work) {
        call.reply.reject(std::move(work.error()));
      } else {
        (void)shell_runtime().spawn(run_task(std::move(call.reply), std::move(*work)));
      }
      return true;
    }
    auto job = c.prepare(args);
    if (!job) {
      call.reply.reject(std::move(job.error()));
      return true;
    }
    // Detached: the reply travels with the task and is answered once.
    (void)shell_runtime().spawn(run_job(std::move(call.reply), std::move(*job)));
    return true;
  }
  return false;
}

void handle_page_call(ps::Invocation call) {
  if (dispatch_page_command(call)) return;
  call.reply.reject("Command " + call.name + " not found");
}

void set_permission_checks(PermissionChecks checks) {
  ChecksSlot& s = checks_slot();
  std::lock_guard lock(s.mu);
  s.checks = std::move(checks);
}

const PermissionChecks& permission_checks() {
  // Set once at start, before the first page call.
  return checks_slot().checks;
}

void set_update_commands(UpdateCommands commands) {
  ChecksSlot& s = checks_slot();
  std::lock_guard lock(s.mu);
  s.updates = std::move(commands);
}

const UpdateCommands& update_commands() {
  // Set once at start, before the first page call.
  return checks_slot().updates;
}

}  // namespace tavric_app::shell
